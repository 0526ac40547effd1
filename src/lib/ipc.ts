// The page's one door to the launcher. The launcher's window injects `window.__TOVRIN_IPC__` before any
// script runs (launcher/shell/bridge.cpp: each call travels to the launcher as a web view message and its
// answer comes back on the window's UI thread); nothing else of the host is used. bindings.ts builds the
// typed commands and events on `invoke` and `listen`; the frame uses `appWindow` for the window operations.
//
// Host contract:
//   invoke(cmd, args)        -> Promise: resolves with the answer; rejects with the command's error
//                               {kind, message}, or with a plain string when the host refuses the command
//                               or its arguments.
//   listen(event, handler)   -> an unlisten function (or a promise of one); handler receives {event, payload}.
//   show(), minimize(), close(), startDragging() -> window operations on the page's own window; the
//                               host refuses every other framework operation with
//                               "Command <key> not allowed by ACL".

export type UnlistenFn = () => void;

export interface HostEvent<T> {
  event: string;
  payload: T;
}

export interface HostBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: HostEvent<unknown>) => void): UnlistenFn | Promise<UnlistenFn>;
  show(): unknown;
  minimize(): unknown;
  close(): unknown;
  startDragging(): unknown;
}

declare global {
  interface Window {
    __TOVRIN_IPC__?: HostBridge;
  }
}

const KINDS = new Set(['loginRefused', 'needsPassword', 'notReady', 'network', 'local']);

function host(): HostBridge {
  const bridge = (globalThis as { __TOVRIN_IPC__?: HostBridge }).__TOVRIN_IPC__;
  if (!bridge) throw new Error('the launcher bridge is missing');
  return bridge;
}

/**
 * Gives every rejection a readable shape. Script errors stay errors; a command error stays as it is; a plain
 * string (the host refusing a command or its arguments) or anything else becomes a local command error, so
 * the page never shows "undefined".
 */
export function normalizeRejection(reason: unknown): unknown {
  if (reason instanceof Error) return reason;
  if (reason !== null && typeof reason === 'object') {
    const { kind, message } = reason as { kind?: unknown; message?: unknown };
    if (typeof message === 'string') {
      return { kind: typeof kind === 'string' && KINDS.has(kind) ? kind : 'local', message };
    }
  }
  if (typeof reason === 'string') return { kind: 'local', message: reason };
  let text = 'the launcher refused the request';
  if (reason !== undefined && reason !== null) {
    try {
      text = typeof reason === 'object' ? JSON.stringify(reason) : String(reason);
    } catch {
      // keep the generic text
    }
  }
  return { kind: 'local', message: text };
}

export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await host().invoke(cmd, args)) as T;
  } catch (reason) {
    throw normalizeRejection(reason);
  }
}

export async function listen<T>(event: string, handler: (event: HostEvent<T>) => void): Promise<UnlistenFn> {
  return await host().listen(event, handler as (event: HostEvent<unknown>) => void);
}

/**
 * The generated event helpers carry an `emit`, but the launcher takes no events from the page: the promise
 * rejects with a local command error.
 */
export async function emit<T>(event: string, payload: T): Promise<void> {
  void payload;
  throw normalizeRejection(`the launcher takes no "${event}" events from the page`);
}

async function windowOp(op: 'show' | 'minimize' | 'close' | 'startDragging'): Promise<void> {
  await host()[op]();
}

export const appWindow = {
  show: () => windowOp('show'),
  minimize: () => windowOp('minimize'),
  close: () => windowOp('close'),
  startDragging: () => windowOp('startDragging'),
};

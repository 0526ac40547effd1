// Types of the bridge stand-in (mock-ipc.js), for the tests written in TypeScript.
export type Spec = { ok: unknown } | { error: { kind: string; message: string } } | { reject: string } | { throw: string };

export interface Call {
  seq: number;
  cmd: string;
  args: Record<string, unknown>;
  at: number;
}

export interface MockControl {
  calls: Call[];
  windowOps: { op: string; at: number }[];
  log: { type: 'invoke' | 'listen' | 'window'; name: string }[];
  set(cmd: string, spec: Spec | ((args: any) => Spec)): void;
  restore(cmd: string): void;
  queue(cmd: string, ...specs: Spec[]): void;
  hold(cmd: string): void;
  release(cmd: string, spec?: Spec): number;
  pendingCount(cmd: string): number;
  emit(event: string, payload: unknown): number;
  names(): string[];
  callsOf(cmd: string): Call[];
  clear(): void;
}

export interface MockOptions {
  fixtures?: Record<string, Spec>;
  hold?: string[];
  exposeStore?: boolean;
}

declare global {
  // eslint-disable-next-line no-var
  var tovrinMockIpc: {
    install(target: object, options?: MockOptions): MockControl;
    /** The fixtures of every command; given the live table, "set_graphics" rewrites its "graphics" file. */
    defaultFixtures(live?: () => Record<string, unknown>): Record<string, unknown>;
  };
}

// Helpers for tests of the real page: reach the bridge stand-in and the store inside the page.
import type { Locator, Page } from 'playwright-core';
import { waitFor } from './browser';
import type { Spec } from './mock-ipc';
import './mock-ipc.js';

type MockWindow = { __TOVRIN_MOCK__: any; __TOVRIN_UI__: any };

export function mockCall<T = unknown>(page: Page, method: string, ...args: unknown[]): Promise<T> {
  return page.evaluate(
    ([method, args]) => (window as unknown as MockWindow).__TOVRIN_MOCK__[method as string](...(args as unknown[])),
    [method, args] as const,
  );
}

export const mock = {
  names: (page: Page) => mockCall<string[]>(page, 'names'),
  log: (page: Page) =>
    page.evaluate(() =>
      (window as unknown as MockWindow).__TOVRIN_MOCK__.log.map((e: { type: string; name: string }) => `${e.type}:${e.name}`),
    ) as Promise<string[]>,
  windowOps: (page: Page) =>
    page.evaluate(() => (window as unknown as MockWindow).__TOVRIN_MOCK__.windowOps.map((o: { op: string }) => o.op)) as Promise<
      string[]
    >,
  set: (page: Page, cmd: string, spec: Spec) => mockCall(page, 'set', cmd, spec),
  hold: (page: Page, cmd: string) => mockCall(page, 'hold', cmd),
  release: (page: Page, cmd: string, spec?: Spec) => mockCall<number>(page, 'release', cmd, spec),
  emit: (page: Page, event: string, payload: unknown) => mockCall<number>(page, 'emit', event, payload),
  clear: (page: Page) => mockCall(page, 'clear'),
  argsOf: (page: Page, cmd: string) =>
    page.evaluate(
      (cmd) => (window as unknown as MockWindow).__TOVRIN_MOCK__.callsOf(cmd).map((c: { args: unknown }) => c.args),
      cmd,
    ),
};

/**
 * Reaches a store field or action by its path from the page's store ("session.selected"): reads it (copied
 * out as plain data), assigns it, or runs it and waits for it.
 */
function atPath(page: Page, op: 'read' | 'write' | 'run', path: string, value?: unknown): Promise<any> {
  return page.evaluate(
    async ([op, path, value]) => {
      const keys = (path as string).split('.');
      const last = keys.pop() as string;
      const owner = keys.reduce((o, k) => o[k], (window as unknown as MockWindow).__TOVRIN_UI__);
      if (op === 'write') owner[last] = value;
      else if (op === 'run') await owner[last](...(value as unknown[]));
      else return JSON.parse(JSON.stringify(owner[last] ?? null));
    },
    [op, path, value] as const,
  );
}

/** Reads store fields by path, keyed by their paths. */
export async function storeState(page: Page, ...paths: string[]): Promise<Record<string, any>> {
  const values = await Promise.all(paths.map((p) => atPath(page, 'read', p)));
  return Object.fromEntries(paths.map((p, i) => [p, values[i]]));
}

/** Runs a store action by path and waits for it. */
export async function act(page: Page, action: string, ...args: unknown[]): Promise<void> {
  await atPath(page, 'run', action, args);
}

/** Assigns store fields by path. */
export async function assign(page: Page, values: Record<string, unknown>): Promise<void> {
  for (const [path, value] of Object.entries(values)) await atPath(page, 'write', path, value);
}

export function toasts(page: Page): Promise<{ text: string; error: boolean }[]> {
  return page.$$eval('[data-toast-id]', (nodes) =>
    nodes.map((n) => ({ text: n.querySelector('.text')?.textContent ?? '', error: n.classList.contains('error') })),
  );
}

/**
 * Waits until what the locator finds has left the page. Leaving runs on the page's frames, which follow the
 * held clock and the browser's own animation timeline, so the clock is moved and the page is asked again.
 */
export async function gone(page: Page, locator: Locator): Promise<void> {
  await page.clock.runFor(50);
  await waitFor(() => locator.count(), (n) => n === 0);
}

/** Waits until the start-up has opened its account (or found none) and the fonts are in. */
export async function started(page: Page): Promise<void> {
  await waitFor(
    () => mockCall<string[]>(page, 'names'),
    (n) => n.includes('accounts') || (n.includes('game_settings') && !n.includes('sign_in')),
  );
  await page.evaluate(() => document.fonts.ready);
}

export { prep as prepOf, progress as progressOf } from './records';

/** The "bootstrap" fixture with its answer changed by `edit`. */
export function bootstrapWith(edit: (boot: any) => void): Spec {
  const fixture = globalThis.tovrinMockIpc.defaultFixtures().bootstrap as { ok: any };
  edit(fixture.ok);
  return fixture;
}

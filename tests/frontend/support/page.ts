// Helpers for tests of the real page: reach the bridge stand-in and the store inside the page.
import type { Page } from 'playwright-core';
import type { Spec } from './mock-ipc';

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

/** Reads store fields (copied out as plain data). */
export function storeState(page: Page, ...fields: string[]): Promise<Record<string, any>> {
  return page.evaluate((fields) => {
    const ui = (window as unknown as MockWindow).__TOVRIN_UI__;
    return JSON.parse(JSON.stringify(Object.fromEntries(fields.map((f) => [f, ui[f] ?? null]))));
  }, fields);
}

/** Runs a store action by name and waits for it. */
export function act(page: Page, action: string, ...args: unknown[]): Promise<unknown> {
  return page.evaluate(
    async ([action, args]) => {
      const ui = (window as unknown as MockWindow).__TOVRIN_UI__;
      await ui[action as string](...(args as unknown[]));
    },
    [action, args] as const,
  );
}

/** Assigns store fields. */
export function assign(page: Page, values: Record<string, unknown>): Promise<void> {
  return page.evaluate((values) => {
    Object.assign((window as unknown as MockWindow).__TOVRIN_UI__, values);
  }, values);
}

export function toasts(page: Page): Promise<{ text: string; error: boolean }[]> {
  return page.$$eval('[data-toast-id]', (nodes) =>
    nodes.map((n) => ({ text: n.querySelector('.text')?.textContent ?? '', error: n.classList.contains('error') })),
  );
}

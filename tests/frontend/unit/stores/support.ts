// The fixtures of the store tests: a fresh bridge stand-in per test (reachable as `mock`), a few records,
// and a store that has started.
import { afterEach, beforeEach, vi } from 'vitest';
import '../../support/mock-ipc.js';
import type { MockControl, Spec } from '../../support/mock-ipc';
import type { WorldRow } from '../../../../src/lib/bindings';
import { UiStore } from '../../../../src/lib/stores/ui.svelte';

export let mock: MockControl;

export { prep } from '../../support/records';

export const worlds: [WorldRow, WorldRow, WorldRow] = [
  { host: 'a.example', name: 'Alpha', region: 'Europe', group: 'PVE', active: false, visited: true },
  { host: 'b.example', name: 'Beta', region: 'Europe', group: 'PVE', active: true, visited: true },
  { host: 'c.example', name: 'Gamma', region: 'America', group: 'PVP', active: false, visited: false },
];

export const err = (kind: string, message: string): Spec => ({ error: { kind, message } });

export function install(fixtures: Record<string, Spec> = {}) {
  mock = globalThis.tovrinMockIpc.install(globalThis, { fixtures });
}

/** A store that has started and opened "bob" (the last account of the fixture). */
export async function started(fixtures: Record<string, Spec> = {}) {
  install(fixtures);
  const ui = new UiStore();
  await ui.start();
  mock.clear();
  return ui;
}

/** Gives every test an empty local storage, the default fixtures and real timers afterwards. */
export function freshPage(): void {
  beforeEach(() => {
    localStorage.clear();
    install();
  });
  afterEach(() => {
    vi.useRealTimers();
  });
}

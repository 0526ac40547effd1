import { describe, expect, it } from 'vitest';
import type { Component } from 'svelte';
import { dialogComponent, dialogs, viewComponent, viewOrder, views } from '../../../src/lib/views';

describe('the view table', () => {
  it('lists the views in the sidebar order with their labels', () => {
    expect(viewOrder).toEqual(['servers', 'graphics', 'changes', 'settings']);
    expect(viewOrder.map((v) => views[v].label)).toEqual(['Servers', 'Graphics', 'Changes', 'Settings']);
  });

  it('shows the settings view only once the settings are known, and every other view at once', () => {
    const stub = (() => {}) as unknown as Component;
    const saved = viewOrder.map((v) => views[v].component);
    try {
      for (const v of viewOrder) (views[v] as { component: Component | null }).component = stub;
      for (const v of viewOrder) {
        expect(viewComponent(v, true), v).toBe(stub);
        expect(viewComponent(v, false), v).toBe(v === 'settings' ? null : stub);
      }
    } finally {
      viewOrder.forEach((v, i) => ((views[v] as { component: Component | null }).component = saved[i] ?? null));
    }
  });

  it('finds the dialog of each kind, and none without a dialog', () => {
    const stub = (() => {}) as unknown as Component<any>;
    const saved = dialogs.import;
    try {
      dialogs.import = stub;
      expect(dialogComponent({ kind: 'import' })).toBe(stub);
      expect(dialogComponent({ kind: 'signIn', user: '', reason: null, after: null })).toBe(dialogs.signIn);
      expect(dialogs.signIn).not.toBeNull();
      expect(dialogComponent(null)).toBeNull();
    } finally {
      dialogs.import = saved;
    }
  });
});

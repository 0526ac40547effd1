// Toasts: each lives its own time.
import { describe, expect, it, vi } from 'vitest';
import { UiStore } from '../../../../src/lib/stores/ui.svelte';
import { freshPage } from './support';

freshPage();

describe('toasts', () => {
  it('toasts expire 4200 ms after each was shown', async () => {
    vi.useFakeTimers();
    const ui = new UiStore();
    ui.toasts.show('one');
    await vi.advanceTimersByTimeAsync(1000);
    ui.toasts.show('two', true);
    expect(ui.toasts.list.map((t) => t.id)).toEqual([1, 2]);
    await vi.advanceTimersByTimeAsync(3200);
    expect(ui.toasts.list.map((t) => t.text)).toEqual(['two']);
    await vi.advanceTimersByTimeAsync(1000);
    expect(ui.toasts.list).toEqual([]);
  });

});

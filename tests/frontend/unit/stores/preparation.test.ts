// What the page derives from the preparation, and the download toggle.
import { describe, expect, it } from 'vitest';
import { UiStore } from '../../../../src/lib/stores/ui.svelte';
import { freshPage, mock, prep, started } from './support';

freshPage();

describe('preparation', () => {
  it('percent follows the stage and counters', () => {
    const ui = new UiStore();
    const progress = (kibDone: number, kibTotal: number, filesDone = 0, filesTotal = 0) => ({
      kibDone, kibTotal, filesDone, filesTotal, linked: 0, failed: 0, kibPerSec: 0,
    });
    expect(ui.preparation.percent).toBeNull();
    ui.preparation.onPrep(prep('ready', true));
    expect(ui.preparation.percent).toBe(100);
    ui.preparation.onPrep(prep('required'));
    ui.preparation.progress = progress(1, 2);
    ui.preparation.onPrep(prep('installing'));
    expect(ui.preparation.progress).toBeNull();
    expect(ui.preparation.percent).toBeNull();
    ui.preparation.onPrep(prep('required'));
    expect(ui.preparation.percent).toBeNull();
    ui.preparation.progress = progress(50, 200);
    expect(ui.preparation.percent).toBe(25);
    ui.preparation.progress = progress(300, 200);
    expect(ui.preparation.percent).toBe(100);
    ui.preparation.progress = progress(0, 0, 3, 4);
    expect(ui.preparation.percent).toBe(75);
    // The file counters may pass their total as the kib counters may: the share stops at 100.
    ui.preparation.progress = progress(0, 0, 5, 4);
    expect(ui.preparation.percent).toBe(100);
    ui.preparation.progress = progress(0, 0, 0, 0);
    expect(ui.preparation.percent).toBeNull();
  });

  it('eta needs a download in progress, a speed and something left', () => {
    const ui = new UiStore();
    const p = (kibDone: number, kibTotal: number, kibPerSec: number) => ({
      kibDone, kibTotal, filesDone: 0, filesTotal: 0, linked: 0, failed: 0, kibPerSec,
    });
    ui.preparation.onPrep(prep('optional', true));
    ui.preparation.progress = p(100, 1100, 50);
    expect(ui.preparation.downloading).toBe(true);
    expect(ui.preparation.eta).toBe(20);
    ui.preparation.progress = p(100, 1100, 0);
    expect(ui.preparation.eta).toBeNull();
    ui.preparation.progress = p(1100, 1100, 50);
    expect(ui.preparation.eta).toBeNull();
    ui.preparation.progress = p(100, 1100, 50);
    ui.preparation.onPrep(prep('paused', true));
    expect(ui.preparation.downloading).toBe(false);
    expect(ui.preparation.eta).toBeNull();
  });


  it('the download toggle resumes a paused or failed preparation and pauses otherwise', async () => {
    const ui = await started();
    for (const [stage, cmd] of [['paused', 'resume'], ['failed', 'resume'], ['required', 'pause'], ['ready', 'pause']] as const) {
      mock.clear();
      ui.preparation.onPrep(prep(stage));
      await ui.preparation.toggleDownload();
      expect(mock.names()).toEqual([cmd]);
    }
  });

});

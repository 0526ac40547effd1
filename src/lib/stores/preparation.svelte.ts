// The preparation of the current environment's game content: its stage, its counters and what the page
// derives from them.
import { commands, type Prep, type Progress, type Stage } from '../bindings';
import { call, settle } from './call';
import type { UiStore } from './ui.svelte';

const DOWNLOAD_STAGES: ReadonlySet<Stage> = new Set(['indexing', 'required', 'optional', 'loose']);

/** A share of a total as a percentage, never above 100 (the counters may pass their totals). */
function share(done: number, total: number): number {
  return Math.min(100, (100 * done) / total);
}

export class Preparation {
  prep = $state.raw<Prep | null>(null);
  progress = $state.raw<Progress | null>(null);

  downloading = $derived(this.prep !== null && DOWNLOAD_STAGES.has(this.prep.stage));

  /** How far the preparation is, from 0 to 100; null while that is unknown. Not rounded. */
  percent = $derived.by((): number | null => {
    const prep = this.prep;
    if (prep === null || prep.stage === 'connecting' || prep.stage === 'installing') return null;
    if (prep.stage === 'ready') return 100;
    const p = this.progress;
    if (p === null) return null;
    if (p.kibTotal > 0) return share(p.kibDone, p.kibTotal);
    if (p.filesTotal > 0) return share(p.filesDone, p.filesTotal);
    return null;
  });

  /** Seconds left of the download, or null when that cannot be told. */
  eta = $derived.by((): number | null => {
    const p = this.progress;
    if (!this.downloading || p === null || !(p.kibPerSec > 0) || !(p.kibTotal > p.kibDone)) return null;
    return (p.kibTotal - p.kibDone) / p.kibPerSec;
  });

  constructor(private readonly ui: UiStore) {}

  onPrep(prep: Prep): void {
    this.prep = prep;
    if (prep.stage === 'connecting' || prep.stage === 'installing') this.progress = null;
    const play = this.ui.play;
    if (prep.stage === 'failed') play.queued = false;
    if (play.queued && prep.canPlay) {
      play.queued = false;
      void play.play();
    }
  }

  async toggleDownload(): Promise<void> {
    const stage = this.prep?.stage;
    const resume = stage === 'paused' || stage === 'failed';
    await call(this.ui.toasts, () => settle(resume ? commands.resume() : commands.pause()));
  }

  async openFolder(): Promise<void> {
    await call(this.ui.toasts, () => commands.openContentFolder());
  }
}

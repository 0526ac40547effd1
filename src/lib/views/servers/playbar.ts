// What the play bar shows: one state picked from the store's fields, the texts of its button and of the
// status line under it, and the looks that follow from the state.
import type { Client, Prep, Progress, WorldRow } from '../../bindings';
import { formatDuration, formatElapsed, formatRate, formatSize, stageText } from '../../format';
import type { Busy } from '../../stores/session.svelte';

export type BarState =
  | 'add'
  | 'signingIn'
  | 'signIn'
  | 'launching'
  | 'restarting'
  | 'pick'
  | 'play'
  | 'running'
  | 'switch'
  | 'paused'
  | 'failed'
  | 'prepare';

export interface BarInput {
  prep: Prep | null;
  progress: Progress | null;
  /** The open account's game in the current environment. */
  running: Client | null;
  selected: string | null;
  busy: Busy;
  worlds: WorldRow[];
  world: string | null;
  current: WorldRow | null;
  acting: number | null;
  queued: boolean;
  downloading: boolean;
  percent: number | null;
  eta: number | null;
}

export function barState(i: BarInput): BarState {
  if (i.selected === null) return 'add';
  if (i.busy === 'signIn') return 'signingIn';
  if (i.worlds.length === 0) return 'signIn';
  if (i.busy === 'play') return 'launching';
  if (i.running !== null && i.acting === i.running.pid) return 'restarting';
  if (i.prep?.canPlay) {
    if (i.running === null) return i.world === null ? 'pick' : 'play';
    return i.running.world === i.world ? 'running' : 'switch';
  }
  if (i.prep?.stage === 'paused') return 'paused';
  if (i.prep?.stage === 'failed') return 'failed';
  return 'prepare';
}

const LABELS: Partial<Record<BarState, string>> = {
  add: 'Add account',
  signIn: 'Sign in',
  signingIn: 'Signing in',
  launching: 'Starting the game',
  restarting: 'Restarting',
  pick: 'Pick a server',
  play: 'Play',
  running: 'Show game',
  paused: 'Download paused',
  failed: 'Download failed',
};

export function barLabel(state: BarState, i: BarInput): string {
  if (state === 'switch') return `Play on ${i.current?.name ?? 'this server'}`;
  if (state === 'prepare') return i.prep === null ? 'Starting' : stageText[i.prep.stage];
  return LABELS[state] ?? '';
}

/** The small line under the button's label, or null. `now` is the page's clock in milliseconds. */
export function barSubLine(state: BarState, i: BarInput, now: number): string | null {
  const r = i.running;
  if (state === 'switch' && r !== null) return `Closes the game on ${r.worldName}`;
  if (state === 'running' && r !== null) return `On ${r.worldName} for ${formatElapsed(r.started, now)}`;
  if (state === 'launching') return 'Checking the session';
  if (state === 'prepare' && i.queued) return 'The game starts once the files are in';
  if (state === 'play' && i.downloading) return 'The rest downloads in the background';
  const speed = i.progress?.kibPerSec ?? 0;
  if (state === 'prepare' && i.downloading && speed > 0) {
    return formatRate(speed) + (i.eta === null ? '' : `, ${formatDuration(i.eta)} left`);
  }
  return null;
}

export interface BarLook {
  /** No number to show yet: the bar shows motion instead. */
  waiting: boolean;
  spinner: boolean;
  /** The accent call-to-action layout; otherwise the split card layout. */
  cta: boolean;
  disabled: boolean;
}

export function barLook(state: BarState, i: BarInput): BarLook {
  const spinner = state === 'signingIn' || state === 'launching' || state === 'restarting';
  return {
    waiting: state === 'prepare' && !i.percent && !i.downloading,
    spinner,
    cta: !['prepare', 'paused', 'failed', 'running'].includes(state),
    disabled: spinner || state === 'prepare' || state === 'pick',
  };
}

/** The percent rounded down with "%", or `unknown` while it cannot be told. */
export function wholePercent(percent: number | null, unknown = ''): string {
  return percent === null ? unknown : `${Math.floor(percent)}%`;
}

export type StatusLine =
  | { kind: 'none' }
  | { kind: 'error'; text: string }
  | { kind: 'done'; text: string }
  | { kind: 'rest'; text: string }
  | { kind: 'text'; text: string };

export function statusLine(state: BarState, i: BarInput): StatusLine {
  const prep = i.prep;
  if (prep === null) return { kind: 'none' };
  if (prep.stage === 'failed') return { kind: 'error', text: prep.error || 'The download stopped' };
  if (prep.stage === 'ready') return { kind: 'done', text: 'Files up to date' };
  const p = i.progress;
  if (prep.canPlay && i.downloading) {
    const speed = p !== null && p.kibPerSec > 0 ? `, ${formatRate(p.kibPerSec)}` : '';
    return { kind: 'rest', text: `rest ${wholePercent(i.percent)}${speed}` };
  }
  if (i.downloading && p !== null && p.kibTotal > 0) {
    return { kind: 'text', text: `${formatSize(p.kibDone)} of ${formatSize(p.kibTotal)}` };
  }
  if (prep.stage === 'paused') return { kind: 'text', text: `Paused at ${wholePercent(i.percent, '--')}` };
  if (state !== 'prepare') return { kind: 'text', text: stageText[prep.stage] };
  return { kind: 'none' };
}

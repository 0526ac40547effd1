// Display names of the launcher's wire values and the four formatting rules for sizes, speeds and times.
// Every view takes its texts from here; none defines its own.
import type { Environment, Lang, Scope, Stage } from './bindings';

export interface Option<V extends string = string> {
  value: V;
  label: string;
}

/** The properties of a control that chooses one of a list of options. */
export interface ChoiceProps {
  value: string;
  options: Option[];
  /** The accessible name of the control. */
  label: string;
  onchange?: (value: string) => void;
}

export const stageText: Record<Stage, string> = {
  connecting: 'Connecting',
  installing: 'Updating the client',
  indexing: 'Checking files',
  required: 'Downloading essentials',
  optional: 'Downloading the game',
  loose: 'Downloading extras',
  ready: 'Up to date',
  paused: 'Paused',
  failed: 'Download failed',
};

export const envName: Record<Environment, string> = {
  production: 'Production',
  stablebuild: 'Stablebuild',
  bigfeature: 'Bigfeature',
  dailybuild: 'Dailybuild',
  splitdings: 'Splitdings',
};

export const scopeName: Record<Scope, string> = {
  required: 'Essentials',
  full: 'Full Game',
  complete: 'Everything',
};

export const langName: Record<Lang, string> = {
  bg: 'Български',
  cs: 'Čeština',
  de: 'Deutsch',
  el: 'Ελληνικά',
  en: 'English',
  es: 'Español',
  fr: 'Français',
  hu: 'Magyar',
  it: 'Italiano',
  pl: 'Polski',
  pt: 'Português',
  ro: 'Română',
  ru: 'Русский',
  sk: 'Slovenčina',
  tr: 'Türkçe',
};

/** The table's entries in table order, as options for the select and segmented controls. */
export function toOptions<V extends string>(table: Record<V, string>): Option<V>[] {
  return (Object.keys(table) as V[]).map((value) => ({ value, label: table[value] }));
}

/** A size in KiB. The unit names say KB, MB and GB while the steps are 1024, as players expect. */
export function formatSize(kib: number): string {
  if (kib < 1024) return `${Math.round(kib)} KB`;
  const mib = kib / 1024;
  if (mib < 1024) return `${mib < 100 ? mib.toFixed(1) : mib.toFixed(0)} MB`;
  return `${(mib / 1024).toFixed(2)} GB`;
}

export function formatRate(kibPerSec: number): string {
  return `${formatSize(kibPerSec)}/s`;
}

const two = (n: number) => String(n).padStart(2, '0');

export function formatDuration(seconds: number): string {
  const t = Math.max(0, Math.round(seconds));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = two(t % 60);
  return h > 0 ? `${h}:${two(m)}:${s}` : `${m}:${s}`;
}

/** How long ago `started` (Unix seconds) was, seen from `now` (milliseconds). */
export function formatElapsed(started: number, now: number): string {
  const minutes = Math.max(0, Math.floor((now / 1000 - started) / 60));
  if (minutes < 1) return 'now';
  if (minutes < 60) return `${minutes}m`;
  const h = Math.floor(minutes / 60);
  const r = minutes % 60;
  return r === 0 ? `${h}h` : `${h}h ${r}m`;
}

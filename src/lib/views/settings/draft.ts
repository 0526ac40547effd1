// The settings view's working copy: what it sends and when it counts as changed. The view never changes
// the environment or the profiles (the launcher owns them), so those always come from the stored record.
import type { Settings, Window } from '../../bindings';

export type WindowMode = Window['mode'];

/** The size a custom window starts at when the stored window has none. */
export const DEFAULT_SIZE = { width: 1280, height: 720 };

export const sizeOf = (window: Window) =>
  window.mode === 'windowed' ? { width: window.width, height: window.height } : { ...DEFAULT_SIZE };

/** The record the view saves: width and height go along only for a custom window. */
export function toSave(working: Settings, stored: Settings, mode: WindowMode, width: number, height: number): Settings {
  return {
    ...working,
    env: stored.env,
    profiles: stored.profiles,
    importOffered: stored.importOffered,
    window: mode === 'windowed' ? { mode, width, height } : { mode },
  };
}

/** Deep equality of JSON-like records, whatever the order of their keys. */
export function same(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  const bo = b as Record<string, unknown>;
  return ka.length === kb.length && ka.every((k) => k in bo && same((a as Record<string, unknown>)[k], bo[k]));
}

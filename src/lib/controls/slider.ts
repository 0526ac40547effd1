// The number rules of the slider: stepping snaps to the step grid, typing does not.

const round = (v: number, places: number) => {
  const f = 10 ** places;
  return Math.round(v * f) / f;
};

export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** Snaps to the step grid from `min`, keeps within the range, and drops floating-point tails. */
export function snap(v: number, min: number, max: number, step: number): number {
  const s = step > 0 ? step : 1;
  return round(clamp(Math.round((v - min) / s) * s + min, min, max), 4);
}

/** Reads a typed value: a comma counts as the decimal mark; kept within the range, three decimals, no snap. */
export function parseTyped(text: string, min: number, max: number): number | null {
  const n = Number(text.replace(',', '.').trim());
  if (!Number.isFinite(n)) return null;
  return round(clamp(n, min, max), 3);
}

/** Where a pointer at `x` lands on a track, as a value (before snapping). */
export function valueAt(x: number, left: number, width: number, min: number, max: number): number {
  const position = clamp((x - left - 6) / Math.max(1, width - 12), 0, 1);
  return min + position * (max - min);
}

export function positionOf(value: number, min: number, max: number): number {
  return max > min ? clamp((value - min) / (max - min), 0, 1) : 0;
}

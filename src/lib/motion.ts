// The page's spring animator and easings. Springs step on animation frames with a capped frame time, so a
// stalled frame never makes them jump or explode.
export const cubicOut = (t: number) => 1 - (1 - t) ** 3;
export const quartOut = (t: number) => 1 - (1 - t) ** 4;

const DAMP = 6.64;
const DAMP_END = 1 - (1 + DAMP) * Math.exp(-DAMP);
/** The damped ease; reaches exactly 1 at t = 1. */
export const dampOut = (t: number) => (t >= 1 ? 1 : (1 - (1 + DAMP * t) * Math.exp(-DAMP * t)) / DAMP_END);

/** True when the system asks for reduced motion: transitions then last next to nothing. */
export function reducedMotion(): boolean {
  try {
    return globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
  } catch {
    return false;
  }
}

/** A transition length that honours reduced motion. */
export function ms(duration: number): number {
  return reducedMotion() ? 0.01 : duration;
}

export interface SpringStep {
  current: number;
  velocity: number;
  done: boolean;
}

/** One frame of a damped spring: dt seconds (at most 0.05), integrated in sub-steps of at most 8 ms. */
export function springStep(
  current: number,
  velocity: number,
  target: number,
  k: number,
  zeta: number,
  precision: number,
  dt: number,
): SpringStep {
  let rest = Math.min(Math.max(dt, 0), 0.05);
  while (rest > 0) {
    const h = Math.min(rest, 0.008);
    velocity += (-k * k * (current - target) - 2 * zeta * k * velocity) * h;
    current += velocity * h;
    rest -= h;
  }
  if (Math.abs(current - target) < precision && Math.abs(velocity) < 10 * precision) {
    return { current: target, velocity: 0, done: true };
  }
  return { current, velocity, done: false };
}

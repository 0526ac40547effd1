// The page's transitions. Each honours the system's reduced-motion wish.
import { cubicOut, dampOut, ms, quartOut } from './motion';

export interface Unroll {
  up: boolean;
  duration: number;
}

/** A drop-down unrolls from the edge next to its trigger while sliding 10 px. */
export function unroll(_node: Element, { up, duration }: Unroll) {
  return {
    duration: ms(duration),
    easing: dampOut,
    css: (t: number, u: number) => {
      const hidden = u * 100;
      const clip = up ? `inset(${hidden}% 0 0 0 round 10px)` : `inset(0 0 ${hidden}% 0 round 10px)`;
      return `clip-path:${clip};transform:translateY(${(up ? 10 : -10) * u}px);opacity:${Math.min(1, t * 3)}`;
    },
  };
}

/** The page's fly-in: opacity up and a short upward slide. */
export function flyIn(_node: Element, { y = 10, duration = 260 }: { y?: number; duration?: number } = {}) {
  return {
    duration: ms(duration),
    easing: cubicOut,
    css: (t: number, u: number) => `opacity:${t};transform:translateY(${y * u}px)`,
  };
}

export function toastIn(_node: Element) {
  return {
    duration: ms(300),
    css: (t: number) => {
      const slide = 26 * (1 - quartOut(t));
      return `opacity:${cubicOut(t)};transform:translateX(${slide}px)`;
    },
  };
}

export function toastOut(_node: Element) {
  return {
    duration: ms(220),
    easing: cubicOut,
    css: (t: number, u: number) => `opacity:${t};transform:translateX(${18 * u}px)`,
  };
}

export function fade(_node: Element, { duration }: { duration: number }) {
  return {
    duration: ms(duration),
    easing: cubicOut,
    css: (t: number) => `opacity:${t}`,
  };
}

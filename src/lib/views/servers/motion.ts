// The servers view's slide-ins: the hero when the chosen world changes, the rows when the list arrives.
import { cubicOut, ms } from '../../motion';

export function slideIn(_node: Element, { x, duration, delay = 0 }: { x: number; duration: number; delay?: number }) {
  return {
    delay: ms(delay),
    duration: ms(duration),
    easing: cubicOut,
    css: (t: number, u: number) => `opacity:${t};transform:translateX(${x * u}px)`,
  };
}

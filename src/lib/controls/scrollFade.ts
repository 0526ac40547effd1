// Fades a scrolling container's content out at the edges it can still scroll towards.
import type { Action } from 'svelte/action';

const FADE = 30;
const OVERFLOW_MIN = 12;

export function fadeStrengths(scrollTop: number, scrollHeight: number, clientHeight: number) {
  const overflow = scrollHeight - clientHeight;
  if (overflow <= OVERFLOW_MIN) return { top: 0, bottom: 0 };
  const rest = Math.max(0, overflow - scrollTop);
  return { top: Math.min(Math.max(scrollTop, 0) / FADE, 1), bottom: Math.min(rest / FADE, 1) };
}

export const scrollFade: Action<HTMLElement> = (node) => {
  const update = () => {
    const s = fadeStrengths(node.scrollTop, node.scrollHeight, node.clientHeight);
    node.style.setProperty('--fade-top', String(s.top));
    node.style.setProperty('--fade-bottom', String(s.bottom));
  };
  const resize = new ResizeObserver(update);
  const observeChildren = () => {
    resize.disconnect();
    resize.observe(node);
    for (const child of Array.from(node.children)) resize.observe(child);
  };
  const mutation = new MutationObserver(() => {
    observeChildren();
    update();
  });
  node.addEventListener('scroll', update, { passive: true });
  observeChildren();
  mutation.observe(node, { childList: true, subtree: true, characterData: true });
  update();
  return {
    destroy() {
      node.removeEventListener('scroll', update);
      resize.disconnect();
      mutation.disconnect();
    },
  };
};

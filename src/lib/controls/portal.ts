// Moves an element to the end of <body>, so that fixed drop-downs are placed against the window even inside
// a transformed ancestor (a view or a dialog while it animates).
import type { Action } from 'svelte/action';

export const portal: Action<HTMLElement> = (node) => {
  document.body.appendChild(node);
  return {
    destroy() {
      node.remove();
    },
  };
};

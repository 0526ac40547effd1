// Keeps the keyboard inside a modal dialog: Tab wraps around its controls, focus that escapes is brought
// back, and the control that had the focus before the dialog gets it again when the dialog goes.
import type { Action } from 'svelte/action';

const FOCUSABLE =
  'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

export function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.getClientRects().length > 0);
}

/** The element with `data-autofocus` takes the focus on opening, else the dialog itself. */
export const trapFocus: Action<HTMLElement> = (node) => {
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  (node.querySelector<HTMLElement>('[data-autofocus="true"]') ?? node).focus();

  const onkeydown = (event: KeyboardEvent) => {
    if (event.key !== 'Tab') return;
    const list = focusables(node);
    const first = list[0];
    const last = list.at(-1);
    if (first === undefined || last === undefined) {
      event.preventDefault();
      return;
    }
    const at = document.activeElement;
    if (event.shiftKey && (at === first || at === node)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && at === last) {
      event.preventDefault();
      first.focus();
    }
  };
  // Focus may still reach a drop-down of the dialog, which lives at the end of the page.
  const onfocusin = (event: FocusEvent) => {
    const to = event.target as Element | null;
    if (to && !node.contains(to) && !to.closest('[data-select-list], [role="menu"]')) node.focus();
  };
  node.addEventListener('keydown', onkeydown);
  document.addEventListener('focusin', onfocusin);
  return {
    destroy() {
      node.removeEventListener('keydown', onkeydown);
      document.removeEventListener('focusin', onfocusin);
      if (opener?.isConnected) opener.focus();
    },
  };
};

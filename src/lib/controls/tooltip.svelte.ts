// The page's one tooltip slot and the action that fills it. Once a tooltip was shown, the next one shows at
// once for a short while ("warm"), so moving along a row of buttons feels continuous.
import { tick, untrack } from 'svelte';
import type { Action } from 'svelte/action';

export type TooltipSide = 'top' | 'bottom' | 'left' | 'right';
export type TooltipAlign = 'start' | 'center' | 'end';

export interface TooltipSpec {
  text: string;
  side?: TooltipSide;
  align?: TooltipAlign;
}

export interface ShownTooltip {
  text: string;
  side: TooltipSide;
  align: TooltipAlign;
  rect: DOMRect;
  owner: Element;
}

export const WARM_MS = 350;
export const SHOW_DELAY_MS = 100;
/** The id of the one tooltip element, which the control it belongs to names as its description. */
export const TOOLTIP_ID = 'tovrin-tooltip';

/** Adds or removes the tooltip from an element's descriptions, keeping any others it has. */
function describe(owner: Element, described: boolean): void {
  const others = (owner.getAttribute('aria-describedby') ?? '').split(/\s+/);
  const ids = others.filter((id) => id !== '' && id !== TOOLTIP_ID);
  if (described) ids.push(TOOLTIP_ID);
  if (ids.length > 0) owner.setAttribute('aria-describedby', ids.join(' '));
  else owner.removeAttribute('aria-describedby');
}

class TooltipState {
  current = $state.raw<ShownTooltip | null>(null);
  #closedAt = -Infinity;

  get warm(): boolean {
    return this.current !== null || performance.now() - this.#closedAt < WARM_MS;
  }

  show(tooltip: ShownTooltip): void {
    if (this.current !== null && this.current.owner !== tooltip.owner) describe(this.current.owner, false);
    describe(tooltip.owner, true);
    this.current = tooltip;
  }

  close(): void {
    if (this.current !== null) {
      describe(this.current.owner, false);
      this.current = null;
      this.#closedAt = performance.now();
    }
  }
}

export const tooltipState = new TooltipState();

type Param = string | TooltipSpec | null | undefined;

function normalize(param: Param): Required<TooltipSpec> {
  if (param === null || param === undefined) return { text: '', side: 'top', align: 'center' };
  if (typeof param === 'string') return { text: param, side: 'top', align: 'center' };
  return { text: param.text ?? '', side: param.side ?? 'top', align: param.align ?? 'center' };
}

export const tooltip: Action<HTMLElement, Param> = (node, param) => {
  let spec = normalize(param);
  let pending: ReturnType<typeof setTimeout> | null = null;

  const owns = () => tooltipState.current?.owner === node;
  const cancel = () => {
    if (pending !== null) clearTimeout(pending);
    pending = null;
  };
  const show = () => {
    pending = null;
    if (spec.text === '') return;
    tooltipState.show({ ...spec, rect: node.getBoundingClientRect(), owner: node });
  };
  const hide = () => {
    cancel();
    if (owns()) tooltipState.close();
  };

  const onEnter = () => {
    cancel();
    if (tooltipState.warm) show();
    else pending = setTimeout(show, SHOW_DELAY_MS);
  };
  const onFocus = () => {
    let visible = false;
    try {
      visible = node.matches(':focus-visible');
    } catch {
      visible = false;
    }
    if (visible) {
      cancel();
      show();
    }
  };

  const listeners: [string, () => void][] = [
    ['pointerenter', onEnter],
    ['pointerleave', hide],
    ['pointerdown', hide],
    ['focus', onFocus],
    ['blur', hide],
  ];
  for (const [type, listener] of listeners) node.addEventListener(type, listener);

  return {
    update(next: Param) {
      spec = normalize(next);
      // The framework calls this inside an effect: reading the shown tooltip there would make showing it
      // re-run the update, which shows it again, without end.
      if (untrack(owns)) {
        void tick().then(() => {
          if (!owns()) return;
          if (spec.text === '') tooltipState.close();
          else show();
        });
      }
    },
    destroy() {
      hide();
      for (const [type, listener] of listeners) node.removeEventListener(type, listener);
    },
  };
};

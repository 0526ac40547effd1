// Where a drop-down opens: below its trigger, or above it when it would come too close to the window's
// bottom and there is room above; and how a floating box is kept inside the window.
export const GAP = 6;
export const EDGE = 8;

export interface Placement {
  top: number;
  left: number;
  up: boolean;
}

export function placeDropdown(trigger: DOMRect, height: number, viewportHeight: number): Placement {
  const up = trigger.bottom + GAP + height > viewportHeight - EDGE && trigger.top > height;
  return {
    top: up ? trigger.top - GAP - height : trigger.bottom + GAP,
    left: trigger.left,
    up,
  };
}

/**
 * Moves a box that would reach over the window's edges back inside, EDGE px from them. A box larger than
 * the window keeps its top left corner inside.
 */
export function fitInside(
  left: number,
  top: number,
  width: number,
  height: number,
  viewportWidth: number,
  viewportHeight: number,
): { left: number; top: number } {
  const fit = (start: number, size: number, room: number) => Math.max(EDGE, Math.min(start, room - EDGE - size));
  return { left: fit(left, width, viewportWidth), top: fit(top, height, viewportHeight) };
}

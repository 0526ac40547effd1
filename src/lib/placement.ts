// Where a drop-down opens: below its trigger, or above it when it would come too close to the window's
// bottom and there is room above.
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

import { describe, expect, it } from 'vitest';
import { parseTyped, positionOf, snap, valueAt } from '../../../src/lib/controls/slider';
import { dampOut, springStep } from '../../../src/lib/motion';
import { fitInside, placeDropdown } from '../../../src/lib/controls/placement';
import { fadeStrengths } from '../../../src/lib/controls/scrollFade';

describe('slider numbers', () => {
  it.each([
    // value, min, max, step, result
    [34, 1, 32, 1, 32],
    [6.5, 1, 32, 1, 7],
    [1.3 + 0.05, 0, 3, 0.05, 1.35],
    [0.404, 0, 1, 0.01, 0.4],
    [-1, 0, 1, 0.01, 0],
    [5, 3, 3, 1, 3],
  ])('snap(%d) within %d..%d by %d gives %d', (v, min, max, step, result) => {
    expect(snap(v, min, max, step)).toBe(result);
  });

  it.each([
    ['40', 1, 32, 32],
    ['7.5', 1, 32, 7.5],
    ['0,255', 0, 1, 0.255],
    ['  3  ', 1, 32, 3],
    ['', 1, 32, 1],
    ['0.12345', 0, 1, 0.123],
    ['abc', 1, 32, null],
    ['Infinity', 1, 32, null],
  ])('typing %j within %d..%d gives %s', (text, min, max, result) => {
    expect(parseTyped(text as string, min as number, max as number)).toBe(result);
  });

  it('maps a pointer to a value inside the 6 px track ends', () => {
    expect(valueAt(100, 100, 144, 0, 10)).toBe(0);
    expect(valueAt(106 + 66, 100, 144, 0, 10)).toBe(5);
    expect(valueAt(400, 100, 144, 0, 10)).toBe(10);
    expect(valueAt(5, 0, 4, 0, 10)).toBe(0);
    expect(positionOf(5, 3, 3)).toBe(0);
  });
});

describe('drop-down placement', () => {
  const rect = (top: number, height = 36) =>
    ({ top, bottom: top + height, left: 40, right: 216, width: 176, height }) as DOMRect;

  it('opens below when there is room, else above when the top has room', () => {
    expect(placeDropdown(rect(100), 288, 680)).toEqual({ top: 142, left: 40, up: false });
    expect(placeDropdown(rect(600), 288, 680)).toEqual({ top: 306, left: 40, up: true });
    // Too close to the bottom but not enough room above: stays below.
    expect(placeDropdown(rect(250), 400, 680).up).toBe(false);
  });
});

describe('keeping a box inside the window', () => {
  it.each([
    // left, top, width, height -> left, top (in a 1040 x 680 window, 8 px from its edges)
    [100, 100, 200, 30, 100, 100],
    [900, 100, 200, 30, 832, 100],
    [-40, -20, 200, 30, 8, 8],
    [100, 670, 200, 30, 100, 642],
    [0, 0, 2000, 30, 8, 8],
  ])('a box at %d, %d of %d x %d is placed at %d, %d', (left, top, width, height, x, y) => {
    expect(fitInside(left, top, width, height, 1040, 680)).toEqual({ left: x, top: y });
  });
});

describe('motion', () => {
  it('the damped ease runs from 0 to exactly 1', () => {
    expect(dampOut(0)).toBeCloseTo(0, 10);
    expect(dampOut(1)).toBe(1);
    expect(dampOut(0.5)).toBeGreaterThan(0.8);
  });

  it('a spring settles on its target and stops there', () => {
    let s = { current: 0, velocity: 0, done: false };
    let frames = 0;
    while (!s.done && frames < 1000) {
      s = springStep(s.current, s.velocity, 100, 26, 0.72, 0.05, 1 / 60);
      frames++;
    }
    expect(s.done).toBe(true);
    expect(s.current).toBe(100);
    expect(frames).toBeLessThan(200);
  });

  it('a stalled frame counts as 50 ms at most', () => {
    const long = springStep(0, 0, 100, 26, 0.72, 0.05, 5);
    const capped = springStep(0, 0, 100, 26, 0.72, 0.05, 0.05);
    expect(long).toEqual(capped);
  });
});

describe('scroll fade', () => {
  it.each([
    [0, 500, 300, 0, 1],
    [15, 500, 300, 0.5, 1],
    [200, 500, 300, 1, 0],
    [190, 500, 300, 1, 1 / 3],
    [0, 310, 300, 0, 0],
  ])('at %d of %d in %d the strengths are %d and %d', (top, height, client, a, b) => {
    const s = fadeStrengths(top, height, client);
    expect(s.top).toBeCloseTo(a);
    expect(s.bottom).toBeCloseTo(b);
  });
});

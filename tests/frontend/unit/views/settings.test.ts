import { describe, expect, it } from 'vitest';
import type { Settings } from '../../../../src/lib/bindings';
import { same, sizeOf, toSave } from '../../../../src/lib/views/settings/draft';

const stored: Settings = {
  contentRoot: '/games',
  env: 'production',
  lang: 'en',
  scope: 'full',
  parallel: 16,
  window: { mode: 'windowed', width: 1600, height: 900 },
  fastStreaming: true,
  hideOnLaunch: false,
  profiles: { production: { accounts: ['bob'] } },
  importOffered: true,
};

describe('the settings draft', () => {
  it('sends a size only with a custom window, and takes what the launcher owns from the stored record', () => {
    const working: Settings = { ...stored, env: 'dailybuild', profiles: {}, importOffered: false, lang: 'de' };
    expect(toSave(working, stored, 'compact', 1600, 900)).toEqual({ ...stored, lang: 'de', window: { mode: 'compact' } });
    expect(toSave(working, stored, 'windowed', 800, 600).window).toEqual({ mode: 'windowed', width: 800, height: 600 });
    expect(same(toSave(stored, stored, 'windowed', 1600, 900), stored)).toBe(true);
  });

  it('starts a custom size from the stored window, else at 1280 by 720', () => {
    expect(sizeOf(stored.window)).toEqual({ width: 1600, height: 900 });
    expect(sizeOf({ mode: 'fullscreen' })).toEqual({ width: 1280, height: 720 });
  });

  it.each([
    [{ a: 1, b: [1, { c: 2 }] }, { b: [1, { c: 2 }], a: 1 }, true],
    [{ a: 1 }, { a: 1, b: undefined }, false],
    [{ a: [1, 2] }, { a: [2, 1] }, false],
    [{ a: [] }, { a: {} }, false],
    [{ a: null }, { a: {} }, false],
    [1, 1, true],
  ])('%j equals %j: %s', (a, b, result) => {
    expect(same(a, b)).toBe(result);
  });
});

import { describe, expect, it } from 'vitest';
import {
  applyMap,
  canAdd,
  isOn,
  presetOf,
  presets,
  sameOptions,
  sameValue,
  shadowsLevel,
  sliderValue,
  toDecimal,
  toFlag,
  valuesOf,
  withShadows,
} from '../../../../src/lib/views/graphics/options';
import type { GameOption } from '../../../../src/lib/bindings';

const values = (pairs: Record<string, string>) => new Map(Object.entries(pairs));
const list = (pairs: Record<string, string>): GameOption[] => Object.entries(pairs).map(([name, value]) => ({ name, value }));

describe('graphics values', () => {
  it.each([
    ['1.3', '1.300000', true],
    ['1.30009', '1.300000', true],
    ['1.3002', '1.300000', false],
    ['2', '2', true],
    ['true', 'true', true],
    ['True', 'true', false],
    [' ', '0', false],
    [undefined, '0', false],
  ])('%j matches %j: %s', (have, want, result) => {
    expect(sameValue(have, want)).toBe(result);
  });

  it('recognises each preset from its own values, in file form or short', () => {
    for (const [name, map] of Object.entries(presets)) expect(presetOf(new Map(map)), name).toBe(name);
    const high = new Map(presets.high);
    high.set('ssaostrength', '1.3');
    expect(presetOf(high)).toBe('high');
    high.delete('ssaorange');
    expect(presetOf(high)).toBeNull();
    expect(presetOf(values({}))).toBeNull();
  });

  it.each([
    [{}, 'Off'],
    [{ shadows: 'false', shadowquality: '2' }, 'Off'],
    [{ shadows: 'true' }, 'Low'],
    [{ shadows: 'true', shadowquality: '0' }, 'Low'],
    [{ shadows: 'true', shadowquality: '1' }, 'Medium'],
    [{ shadows: 'true', shadowquality: '2' }, 'High'],
    [{ shadows: 'true', shadowquality: '9' }, 'High'],
    [{ shadows: 'true', shadowquality: '-4' }, 'Low'],
    [{ shadows: 'true', shadowquality: 'max' }, 'High'],
  ])('shadows of %j show %s', (pairs, level) => {
    expect(shadowsLevel(values(pairs))).toBe(level);
  });

  it('writes shadow levels, keeping the quality when turned off', () => {
    expect(withShadows('Off')).toEqual([['shadows', 'false']]);
    expect(withShadows('Low')).toEqual([['shadows', 'true'], ['shadowquality', '0']]);
    expect(withShadows('High')).toEqual([['shadows', 'true'], ['shadowquality', '2']]);
  });

  it.each([
    [undefined, false, false],
    ['true', false, true],
    ['1', false, false],
    [undefined, true, false],
    ['true', true, false],
    ['false', true, true],
    ['0', true, true],
  ])('a switch over %j (inverted %s) is on: %s', (value, inverted, on) => {
    expect(isOn(value, inverted)).toBe(on);
    if (value === 'true' || value === 'false') expect(toFlag(on, inverted)).toBe(value);
  });

  it('writes decimals as the game does and reads missing or broken numbers as the minimum', () => {
    expect(toDecimal(0.4)).toBe('0.400000');
    expect(toDecimal(0.255)).toBe('0.255000');
    expect(sliderValue('0.700000', 0)).toBe(0.7);
    expect(sliderValue(undefined, 1)).toBe(1);
    expect(sliderValue('high', 0)).toBe(0);
  });

  it.each([
    ['fogdensity', true],
    ['_x', true],
    ['A' + 'b'.repeat(63), true],
    ['A' + 'b'.repeat(64), false],
    ['9lives', false],
    ['fog density', false],
    ['fog.density', false],
    ['', false],
    ['shadows', false],
  ])('a new name %j can be added: %s', (name, ok) => {
    expect(canAdd(name, values({ shadows: 'true' }))).toBe(ok);
  });

  it('applies a map in place, appending what is missing and leaving equal values alone', () => {
    const options = list({ shadows: 'true', shadowquality: '1', ssaostrength: '1.3' });
    const untouched = options[1];
    applyMap(options, [...presets.high]);
    expect(options).toEqual(
      list({
        shadows: 'true',
        shadowquality: '2',
        ssaostrength: '1.300000',
        highdetail: 'true',
        ssao: 'true',
        ssaorange: '0.400000',
        fullscreenUpscaling: 'false',
      }),
    );
    expect(options[1]).toBe(untouched);
    expect(valuesOf(options).get('ssaostrength')).toBe('1.300000');
  });

  it('compares whole lists, order included', () => {
    const a = list({ a: '1', b: '2' });
    expect(sameOptions(a, list({ a: '1', b: '2' }))).toBe(true);
    expect(sameOptions(a, list({ b: '2', a: '1' }))).toBe(false);
    expect(sameOptions(a, list({ a: '1' }))).toBe(false);
    expect(sameOptions(null, null)).toBe(true);
    expect(sameOptions(a, null)).toBe(false);
  });
});

// What the graphics view knows about the game's graphics options: the catalogue of options it shows with
// friendly controls, the presets, the combined Shadows control, and the rules that turn file values into
// control states and back. The file keeps every value as text; these rules never lose what they do not know.
import type { GameOption } from '../../bindings';
import type { Option } from '../../format';

export type OptionKind =
  | { kind: 'bool'; inverted?: boolean }
  | { kind: 'choice'; choices: Option[] }
  | { kind: 'float'; min: number; max: number; step: number };

export type Group = 'Quality' | 'Picture' | 'Interface';

export type CatalogueEntry = OptionKind & {
  key: string;
  label: string;
  hint: string;
  group: Group;
  /** Not in the game's own menu, though the game reads it. */
  hidden?: boolean;
};

export const groups: Group[] = ['Quality', 'Picture', 'Interface'];

const unit = { kind: 'float', min: 0, max: 1, step: 0.01 } as const;

export const catalogue: CatalogueEntry[] = [
  { key: 'highdetail', label: 'High graphic quality', hint: 'More detail on models, effects and the world', group: 'Quality', kind: 'bool' },
  { key: 'ssao', label: 'SSAO', hint: 'Soft shadows in corners and under objects; needs High graphic quality', group: 'Quality', kind: 'bool' },
  { key: 'ssaostrength', label: 'Occlusion strength', hint: 'How dark the occlusion gets', group: 'Quality', kind: 'float', min: 0, max: 3, step: 0.05, hidden: true },
  { key: 'ssaorange', label: 'Occlusion range', hint: 'How far the occlusion reaches', group: 'Quality', kind: 'float', min: 0, max: 2, step: 0.05, hidden: true },
  { key: 'fullscreenUpscaling', label: 'Improved full-screen quality', hint: 'A sharper picture in fullscreen; costs some frame time', group: 'Quality', kind: 'bool', inverted: true },
  { key: 'pe_brightness', label: 'Brightness', hint: 'Overall lightness', group: 'Picture', ...unit },
  { key: 'pe_gamma', label: 'Gamma correction', hint: 'Midtone lightness', group: 'Picture', ...unit },
  { key: 'pe_saturation', label: 'Saturation', hint: 'Colour intensity', group: 'Picture', ...unit },
  { key: 'goreEnabled', label: 'Gore', hint: 'Blood and gore effects', group: 'Picture', kind: 'bool' },
  {
    key: 'equipmentfx',
    label: 'Equipment effects',
    hint: 'Whose weapon and armour effects to show',
    group: 'Picture',
    kind: 'choice',
    choices: [
      { value: '0', label: 'Everyone' },
      { value: '1', label: 'My group' },
      { value: '2', label: 'Only me' },
    ],
  },
  { key: 'enableShowGuiSwitch', label: 'Hide-interface key', hint: 'Lets a key toggle the whole interface, for clean screenshots', group: 'Interface', kind: 'bool', hidden: true },
  { key: 'enableShowOverheadTextSwitch', label: 'Hide-names key', hint: 'Lets a key toggle names and text over heads', group: 'Interface', kind: 'bool', hidden: true },
  { key: 'frameRateWarning', label: 'Low frame rate warning', hint: 'Suggest lower settings when the game runs slowly', group: 'Interface', kind: 'bool', hidden: true },
];

/** Options the view has controls for; the Advanced list cannot remove these. */
export const knownNames: ReadonlySet<string> = new Set(['shadows', 'shadowquality', ...catalogue.map((e) => e.key)]);

/** Name and value pairs in the order they are applied. */
export type OptionMap = [name: string, value: string][];

export type Preset = 'low' | 'medium' | 'high' | 'ultra';

export const presetNames: Record<Preset, string> = { low: 'Low', medium: 'Medium', high: 'High', ultra: 'Ultra' };

const presetRow = (shadows: string, quality: string, detail: string, strength?: string, range?: string): OptionMap => [
  ['shadows', shadows],
  ['shadowquality', quality],
  ['highdetail', detail],
  ['ssao', detail],
  ...(strength && range
    ? ([
        ['ssaostrength', strength],
        ['ssaorange', range],
      ] as OptionMap)
    : []),
  ['fullscreenUpscaling', detail === 'true' ? 'false' : 'true'],
];

export const presets: Record<Preset, OptionMap> = {
  low: presetRow('false', '0', 'false'),
  medium: presetRow('true', '1', 'false'),
  high: presetRow('true', '2', 'true', '1.300000', '0.400000'),
  ultra: presetRow('true', '2', 'true', '1.800000', '0.700000'),
};

export type Values = ReadonlyMap<string, string>;

export const valuesOf = (options: readonly GameOption[]): Values => new Map(options.map((o) => [o.name, o.value]));

/** A file value as a number; blank text is not one. */
const numberOf = (text: string): number => (text.trim() === '' ? NaN : Number(text));

/** "1.3" matches "1.300000": numbers compare within a small tolerance, anything else as text. */
export function sameValue(have: string | undefined, want: string): boolean {
  if (have === undefined) return false;
  const a = numberOf(have);
  const b = numberOf(want);
  if (Number.isFinite(a) && Number.isFinite(b)) return Math.abs(a - b) < 0.0001;
  return have === want;
}

/** The preset whose every value the options hold, or null for a mix of one's own. */
export function presetOf(values: Values): Preset | null {
  const match = (Object.keys(presets) as Preset[]).find((p) => presets[p].every(([n, v]) => sameValue(values.get(n), v)));
  return match ?? null;
}

export const shadowLevels = ['Off', 'Low', 'Medium', 'High'] as const;
export type ShadowLevel = (typeof shadowLevels)[number];

export function shadowsLevel(values: Values): ShadowLevel {
  if (values.get('shadows') !== 'true') return 'Off';
  const quality = values.get('shadowquality');
  const q = quality === undefined ? 0 : numberOf(quality);
  if (!Number.isFinite(q)) return 'High';
  return shadowLevels[Math.min(3, Math.max(1, Math.trunc(q) + 1))] ?? 'High';
}

/** What choosing a level writes; "Off" keeps the quality for a later switch back on. */
export function withShadows(level: ShadowLevel): OptionMap {
  const index = shadowLevels.indexOf(level);
  return index <= 0 ? [['shadows', 'false']] : [['shadows', 'true'], ['shadowquality', String(index - 1)]];
}

/** A switch's state; a missing option is off, and an inverted one is on for anything but "true". */
export function isOn(value: string | undefined, inverted = false): boolean {
  if (value === undefined) return false;
  return inverted ? value !== 'true' : value === 'true';
}

export const toFlag = (on: boolean, inverted = false): string => (on !== inverted ? 'true' : 'false');

/** The form in which the game writes its decimals: 0.4 is "0.400000". */
export const toDecimal = (n: number): string => n.toFixed(6);

/** A slider's value from the file: the minimum when missing or not a number. */
export function sliderValue(value: string | undefined, min: number): number {
  const n = value === undefined ? NaN : numberOf(value);
  return Number.isFinite(n) ? n : min;
}

const NAME = /^[A-Za-z_][A-Za-z0-9_]{0,63}$/;

/** A name the launcher can write and that is not listed yet. */
export const canAdd = (name: string, values: Values): boolean => NAME.test(name) && !values.has(name);

/** Sets one option: in place when listed, else appended. */
export function setOption(list: GameOption[], name: string, value: string): void {
  const found = list.find((o) => o.name === name);
  if (found) found.value = value;
  else list.push({ name, value });
}

/** Sets each option of the map, in the map's order, where its value differs. */
export function applyMap(list: GameOption[], map: OptionMap): void {
  for (const [name, value] of map) {
    if (list.find((o) => o.name === name)?.value !== value) setOption(list, name, value);
  }
}

/** Whole lists compare equal only with the same names and values in the same order. */
export const sameOptions = (a: readonly GameOption[] | null, b: readonly GameOption[] | null): boolean =>
  a === b ||
  (a !== null && b !== null && a.length === b.length && a.every((o, i) => o.name === b[i]?.name && o.value === b[i]?.value));

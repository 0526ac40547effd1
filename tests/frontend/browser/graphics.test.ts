// The graphics view on the built page against the bridge stand-in, whose "set_graphics" rewrites the file
// that "graphics" reads. The page's clock stands still, so the 2 s poll runs only when a test moves it.
import { mkdirSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { DIST, SHOTS, pagesOf, waitFor } from '../support/browser';
import '../support/mock-ipc.js';
import type { Spec } from '../support/mock-ipc';
import { assign, gone, mock, toasts } from '../support/page';

type Opt = { name: string; value: string };

const page = pagesOf(DIST);
const FILE = (): Opt[] => (globalThis.tovrinMockIpc.defaultFixtures().graphics as { ok: { options: Opt[] } }).ok.options;
const file = (options: Opt[] | null, running = false): Spec => ({ ok: { options, running } });
const opts = (pairs: Record<string, string>): Opt[] => Object.entries(pairs).map(([name, value]) => ({ name, value }));

beforeAll(() => {
  mkdirSync(SHOTS, { recursive: true });
});

/** Opens the page on the graphics view and waits for the file to be read. */
async function graphicsView(fixtures: Record<string, Spec> = {}): Promise<Page> {
  const p = await page({ fixtures });
  await waitFor(() => mock.names(p), (n) => n.includes('accounts'));
  await assign(p, { 'preferences.view': 'graphics' });
  await waitFor(() => mock.names(p), (n) => n.includes('graphics'));
  await p.getByRole('heading', { name: 'Graphics', level: 1 }).waitFor();
  return p;
}

const checked = (p: Page, group: string) =>
  p.getByRole('radiogroup', { name: group }).evaluate((g) =>
    Array.from(g.querySelectorAll('[aria-checked="true"]')).map((r) => r.textContent?.trim()),
  );
/** The Advanced list as name=value lines, as the page shows it. */
const rawList = (p: Page) =>
  p.getByRole('list', { name: 'Every graphics value' }).evaluate((ul) =>
    Array.from(ul.querySelectorAll('li')).map((li) => `${li.querySelector('.name')?.textContent}=${li.querySelector('input')?.value}`),
  );
const lines = (list: Opt[]) => list.map((o) => `${o.name}=${o.value}`);
const saveButton = (p: Page) => p.getByRole('button', { name: 'Save changes' });

async function save(p: Page): Promise<void> {
  const before = (await mock.argsOf(p, 'set_graphics')).length;
  await saveButton(p).click();
  await waitFor(() => mock.argsOf(p, 'set_graphics'), (a) => a.length === before + 1);
  await waitFor(() => toasts(p), (t) => t.length > 0);
}
const sent = async (p: Page) => ((await mock.argsOf(p, 'set_graphics')).at(-1) as { options: Opt[] }).options;

describe('presets', () => {
  const medium = opts({ shadows: 'true', shadowquality: '1' });
  const cases: [string, Opt[], string[], string, string[]][] = [
    ['the High file', FILE(), ['High'], 'Quality options in one step', ['High']],
    ['a file with "1.3" for "1.300000"', FILE().map((o) => (o.name === 'ssaostrength' ? { ...o, value: '1.3' } : o)), ['High'], 'Quality options in one step', ['High']],
    ['a Low file', opts({ shadows: 'false', shadowquality: '0', highdetail: 'false', ssao: 'false', fullscreenUpscaling: 'true' }), ['Low'], 'Quality options in one step', ['Off']],
    ['a file without the occlusion values', FILE().filter((o) => !o.name.startsWith('ssao')), [], 'Custom: your own mix', ['High']],
    ['a mix of its own', medium, [], 'Custom: your own mix', ['Medium']],
  ];

  it.each(cases)('recognises the preset of %s', async (_, options, preset, hint, shadows) => {
    const p = await graphicsView({ graphics: file(options) });
    expect(await checked(p, 'Preset')).toEqual(preset);
    await expect(p.getByText(hint).count()).resolves.toBe(1);
    expect(await checked(p, 'Shadows')).toEqual(shadows);
    expect(await rawList(p)).toEqual(lines(options));
  });

  it('choosing Ultra and saving sends the whole list with the preset applied in place, and reads it back', async () => {
    const p = await graphicsView();
    expect(await saveButton(p).count()).toBe(0);
    await p.getByRole('radiogroup', { name: 'Preset' }).getByRole('radio', { name: 'Ultra' }).click();
    expect(await checked(p, 'Preset')).toEqual(['Ultra']);
    await save(p);
    const want = FILE().map((o) => ({ ...o, value: { ssaostrength: '1.800000', ssaorange: '0.700000' }[o.name] ?? o.value }));
    expect(await sent(p)).toEqual(want);
    expect(await toasts(p)).toEqual([{ text: 'Saved. The game uses them the next time it starts.', error: false }]);
    await gone(p, saveButton(p));
    // The save was checked by reading the file again.
    expect((await mock.names(p)).filter((n) => n === 'graphics')).toHaveLength(2);
  });

  it('choosing Medium writes the quality options it sets and leaves the rest', async () => {
    const p = await graphicsView();
    await p.getByRole('radiogroup', { name: 'Preset' }).getByRole('radio', { name: 'Medium' }).click();
    await save(p);
    const medium: Record<string, string> = { shadowquality: '1', highdetail: 'false', ssao: 'false', fullscreenUpscaling: 'true' };
    expect(await sent(p)).toEqual(FILE().map((o) => ({ ...o, value: medium[o.name] ?? o.value })));
  });

  it('choosing High on a file without the occlusion values appends them at the end', async () => {
    const start = opts({ shadows: 'true', shadowquality: '2', highdetail: 'true', ssao: 'true', fullscreenUpscaling: 'false', goreEnabled: 'false' });
    const p = await graphicsView({ graphics: file(start) });
    await p.getByRole('radiogroup', { name: 'Preset' }).getByRole('radio', { name: 'High' }).click();
    expect(await rawList(p)).toEqual([...lines(start), 'ssaostrength=1.300000', 'ssaorange=0.400000']);
  });
});

describe('the catalogue', () => {
  it('shows shadows Medium for quality 1; Off writes shadows false and keeps the quality', async () => {
    const p = await graphicsView({ graphics: file(opts({ shadows: 'true', shadowquality: '1' })) });
    expect(await checked(p, 'Shadows')).toEqual(['Medium']);
    await p.getByRole('radiogroup', { name: 'Shadows' }).getByRole('radio', { name: 'Off' }).click();
    await save(p);
    expect(await sent(p)).toEqual(opts({ shadows: 'false', shadowquality: '1' }));
  });

  it('shows the inverted full-screen option off for "true" and writes "false" when turned on', async () => {
    const p = await graphicsView({ graphics: file(opts({ fullscreenUpscaling: 'true' })) });
    const upscaling = p.getByRole('switch', { name: 'Improved full-screen quality' });
    await expect(upscaling.getAttribute('aria-checked')).resolves.toBe('false');
    await upscaling.click();
    expect(await rawList(p)).toEqual(['fullscreenUpscaling=false']);
  });

  it('a typed value with a comma is saved with six decimals, unsnapped', async () => {
    const p = await graphicsView();
    const field = p.getByRole('textbox', { name: 'Brightness value' });
    await field.fill('0,255');
    await p.keyboard.press('Enter');
    await save(p);
    expect((await sent(p)).find((o) => o.name === 'pe_brightness')).toEqual({ name: 'pe_brightness', value: '0.255000' });
  });

  it('disables SSAO while high detail is off, shows missing values at their defaults, and marks hidden options', async () => {
    const p = await graphicsView({ graphics: file(opts({ highdetail: 'false' })) });
    await expect(p.getByRole('switch', { name: 'SSAO' }).isDisabled()).resolves.toBe(true);
    await expect(p.getByRole('slider', { name: 'Occlusion strength' }).getAttribute('aria-valuenow')).resolves.toBe('0');
    expect(await checked(p, 'Equipment effects')).toEqual(['Everyone']);
    await p.getByRole('switch', { name: 'High graphic quality' }).click();
    await expect(p.getByRole('switch', { name: 'SSAO' }).isDisabled()).resolves.toBe(false);
    const chips = await p.locator('.chip').count();
    expect(chips).toBe(5);
  });
});

describe('the Advanced list', () => {
  it('adds only valid new names, and removes only names outside the catalogue', async () => {
    const p = await graphicsView();
    const add = p.getByRole('button', { name: 'Add', exact: true });
    const name = p.getByRole('textbox', { name: 'New name' });
    for (const bad of ['9lives', 'fog density', 'f'.repeat(65), 'shadows', '']) {
      await name.fill(bad);
      await expect(add.isDisabled(), bad).resolves.toBe(true);
    }
    await name.fill('_' + 'f'.repeat(63));
    await expect(add.isDisabled()).resolves.toBe(false);
    await name.fill('fogdensity');
    await p.getByRole('textbox', { name: 'New value' }).fill('0.5');
    await p.keyboard.press('Enter');
    expect((await rawList(p)).at(-1)).toBe('fogdensity=0.5');
    await expect(name.inputValue()).resolves.toBe('');

    expect(await p.getByRole('button', { name: 'Remove shadows' }).count()).toBe(0);
    expect(await p.getByRole('button', { name: 'Remove highdetail' }).count()).toBe(0);
    await p.getByRole('button', { name: 'Remove viewdistance' }).click();
    await p.getByRole('textbox', { name: 'shadowquality', exact: true }).fill('7');
    await save(p);
    const want = [...FILE().filter((o) => o.name !== 'viewdistance'), { name: 'fogdensity', value: '0.5' }];
    expect(await sent(p)).toEqual(want.map((o) => (o.name === 'shadowquality' ? { ...o, value: '7' } : o)));
  });

  it('discard brings back the file as read', async () => {
    const p = await graphicsView();
    await p.getByRole('textbox', { name: 'equipmentfx', exact: true }).fill('2');
    expect(await checked(p, 'Equipment effects')).toEqual(['Only me']);
    await p.getByRole('button', { name: 'Discard' }).click();
    expect(await rawList(p)).toEqual(lines(FILE()));
    await gone(p, saveButton(p));
  });
});

describe('the file changing underneath', () => {
  const newer = () => FILE().map((o) => (o.name === 'pe_gamma' ? { ...o, value: '0.800000' } : o));

  it('a poll without edits shows the new options', async () => {
    const p = await graphicsView();
    await mock.set(p, 'graphics', file(newer()));
    await p.clock.runFor(2000);
    await waitFor(() => rawList(p), (l) => l.includes('pe_gamma=0.800000'));
  });

  it('a poll with edits keeps them and offers the game\'s, which drops them', async () => {
    const p = await graphicsView();
    await p.getByRole('switch', { name: 'Gore' }).click();
    await mock.set(p, 'graphics', file(newer()));
    await p.clock.runFor(2000);
    const banner = p.getByText('The game saved new settings while you were editing.');
    await banner.waitFor();
    expect(await rawList(p)).toContain('goreEnabled=false');
    expect(await rawList(p)).toContain('pe_gamma=0.500000');
    await p.getByRole('button', { name: "Show the game's" }).click();
    await waitFor(() => rawList(p), (l) => l.includes('pe_gamma=0.800000') && l.includes('goreEnabled=true'));
    expect(await banner.count()).toBe(0);
  });

  it('a running game shows the warning, and its flag follows the polls; save stays off meanwhile', async () => {
    const p = await graphicsView({ graphics: file(FILE(), true) });
    const warning = p.getByText('The game is running.', { exact: false });
    await warning.waitFor();
    await p.getByRole('switch', { name: 'Gore' }).click();
    await expect(saveButton(p).isDisabled()).resolves.toBe(true);
    await p.locator('.editor').evaluate((e) => e.scrollTo(0, 0));
    await p.evaluate(() => document.fonts.ready);
    await p.screenshot({ path: `${SHOTS}/graphics-running.png` });
    await mock.set(p, 'graphics', file(FILE(), false));
    await p.clock.runFor(2000);
    await waitFor(() => warning.count(), (n) => n === 0);
    await expect(saveButton(p).isDisabled()).resolves.toBe(false);
  });
});

describe('saving that fails', () => {
  it('a refused write keeps the edits and shows why', async () => {
    const p = await graphicsView({ set_graphics: { error: { kind: 'local', message: '"a.b" is not a valid setting name' } } });
    await p.getByRole('switch', { name: 'Gore' }).click();
    await save(p);
    expect(await toasts(p)).toEqual([{ text: '"a.b" is not a valid setting name', error: true }]);
    expect(await rawList(p)).toContain('goreEnabled=false');
    await expect(saveButton(p).isVisible()).resolves.toBe(true);
  });

  it('a file that did not take the change is read again and says so', async () => {
    const p = await graphicsView({ set_graphics: { ok: null } });
    await p.getByRole('switch', { name: 'Gore' }).click();
    await save(p);
    expect(await toasts(p)).toEqual([{ text: 'The settings file did not take the change; is the game running?', error: true }]);
    await waitFor(() => rawList(p), (l) => l.includes('goreEnabled=true'));
    expect((await mock.names(p)).filter((n) => n === 'graphics')).toHaveLength(3);
  });

  it('a failed first read leaves an editor with no values and says why', async () => {
    const p = await graphicsView({ graphics: { error: { kind: 'local', message: 'the <Graphics> element is malformed' } } });
    await waitFor(() => toasts(p), (t) => t.length === 1);
    expect(await toasts(p)).toEqual([{ text: 'the <Graphics> element is malformed', error: true }]);
    expect(await checked(p, 'Preset')).toEqual([]);
    expect(await rawList(p)).toEqual([]);
  });
});

describe('no settings file yet', () => {
  it('shows the empty state, and the import fills it', async () => {
    const p = await graphicsView({ graphics: file(null) });
    await p.getByText('No game settings yet').waitFor();
    await p.evaluate(() => document.fonts.ready);
    await p.screenshot({ path: `${SHOTS}/graphics-empty.png` });
    await mock.set(p, 'graphics', file(FILE()));
    await p.getByRole('button', { name: 'Import from Drakensang Online' }).click();
    await waitFor(() => toasts(p), (t) => t.length === 1);
    expect(await toasts(p)).toEqual([{ text: 'Imported your Drakensang Online settings', error: false }]);
    await p.getByRole('radiogroup', { name: 'Preset' }).waitFor();
    expect(await mock.names(p)).toContain('import_official_settings');
  });

  it('tells the header the environment (screenshot for review)', async () => {
    const p = await graphicsView();
    await expect(p.getByText("The game's own settings on Production. They apply the next time it starts.").count()).resolves.toBe(1);
    await p.getByRole('switch', { name: 'Gore' }).click();
    await p.locator('.editor').evaluate((e) => e.scrollTo(0, 0));
    await p.evaluate(() => document.fonts.ready);
    await p.screenshot({ path: `${SHOTS}/graphics.png` });
  });
});

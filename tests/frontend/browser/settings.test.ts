// The settings view on the built page against the bridge stand-in, whose "save_settings" answers the record
// it was sent unless a test gives it the launcher's adjusted record.
import { mkdirSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { DIST, SHOTS, pagesOf, waitFor } from '../support/browser';
import '../support/mock-ipc.js';
import { assign, gone, mock, storeState, toasts } from '../support/page';

const page = pagesOf(DIST);
const STORED = () =>
  (globalThis.tovrinMockIpc.defaultFixtures().bootstrap as { ok: { settings: Record<string, any> } }).ok.settings;

beforeAll(() => {
  mkdirSync(SHOTS, { recursive: true });
});

async function settingsView(): Promise<Page> {
  const p = await page();
  await waitFor(() => mock.names(p), (n) => n.includes('accounts'));
  await mock.clear(p);
  await assign(p, { 'preferences.view': 'settings' });
  await p.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
  return p;
}

const bar = (p: Page) => p.getByRole('region', { name: 'Unsaved changes' });
const saved = async (p: Page) => (await mock.argsOf(p, 'save_settings')).map((a: unknown) => (a as { settings: unknown }).settings);

async function save(p: Page): Promise<void> {
  const before = (await saved(p)).length;
  await p.getByRole('button', { name: 'Save changes' }).click();
  await waitFor(() => saved(p), (s) => s.length === before + 1);
}

/** Leaves the view and comes back, which starts the working copy again from the stored settings. */
async function reopen(p: Page): Promise<void> {
  await assign(p, { 'preferences.view': 'servers' });
  await assign(p, { 'preferences.view': 'settings' });
  await p.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
}

const gameWindow = (p: Page) => p.getByRole('radiogroup', { name: 'Game window' });

describe('the settings view', () => {
  it('saves the whole record with only the language changed', async () => {
    const p = await settingsView();
    expect(await bar(p).count()).toBe(0);
    await p.getByRole('combobox', { name: 'Language' }).click();
    await p.getByRole('option', { name: 'Deutsch' }).click();
    await bar(p).waitFor();
    await save(p);
    expect(await saved(p)).toEqual([{ ...STORED(), lang: 'de' }]);
    await gone(p, bar(p));
    expect(await storeState(p, 'preferences.settings.lang')).toEqual({ 'preferences.settings.lang': 'de' });
  });

  it('keeps connections within 1 to 32 and shows the saved count on coming back', async () => {
    const p = await settingsView();
    await p.getByRole('textbox', { name: 'Connections value' }).fill('40');
    await p.keyboard.press('Enter');
    await expect(p.getByRole('slider', { name: 'Connections' }).getAttribute('aria-valuenow')).resolves.toBe('32');
    await save(p);
    expect((await saved(p))[0]).toEqual({ ...STORED(), parallel: 32 });
    await reopen(p);
    await expect(p.getByRole('slider', { name: 'Connections' }).getAttribute('aria-valuenow')).resolves.toBe('32');
  });

  it('a custom window starts at 1280 by 720 and sends its size only while custom', async () => {
    const p = await settingsView();
    expect(await p.getByRole('spinbutton', { name: 'Width' }).count()).toBe(0);
    await gameWindow(p).getByRole('radio', { name: 'Custom' }).click();
    await expect(p.getByRole('spinbutton', { name: 'Width' }).inputValue()).resolves.toBe('1280');
    await expect(p.getByRole('spinbutton', { name: 'Height' }).inputValue()).resolves.toBe('720');
    await save(p);
    expect((await saved(p))[0]).toEqual({ ...STORED(), window: { mode: 'windowed', width: 1280, height: 720 } });

    await p.getByRole('spinbutton', { name: 'Width' }).fill('1600');
    await gameWindow(p).getByRole('radio', { name: 'Fullscreen' }).click();
    await save(p);
    expect((await saved(p))[1]).toEqual({ ...STORED(), window: { mode: 'fullscreen' } });
    await gameWindow(p).getByRole('radio', { name: 'Custom' }).click();
    await expect(p.getByRole('spinbutton', { name: 'Width' }).inputValue()).resolves.toBe('1600');
  });

  it('discard returns to the stored mode and size and hides the bar', async () => {
    const p = await settingsView();
    await gameWindow(p).getByRole('radio', { name: 'Custom' }).click();
    await p.getByRole('spinbutton', { name: 'Width' }).fill('1500');
    await p.getByRole('switch', { name: 'Fast streaming' }).click();
    await p.getByRole('button', { name: 'Discard' }).click();
    expect(await gameWindow(p).getByRole('radio', { checked: true }).textContent()).toContain('Compact');
    await expect(p.getByRole('switch', { name: 'Fast streaming' }).getAttribute('aria-checked')).resolves.toBe('true');
    await gone(p, bar(p));
    await gameWindow(p).getByRole('radio', { name: 'Custom' }).click();
    await expect(p.getByRole('spinbutton', { name: 'Width' }).inputValue()).resolves.toBe('1280');
  });

  it('follows the stored record when the launcher adjusted what it stored', async () => {
    const p = await settingsView();
    await mock.set(p, 'save_settings', { ok: { ...STORED(), window: { mode: 'windowed', width: 640, height: 400 } } });
    await gameWindow(p).getByRole('radio', { name: 'Custom' }).click();
    await p.getByRole('spinbutton', { name: 'Width' }).fill('500');
    await p.getByRole('spinbutton', { name: 'Height' }).fill('300');
    await save(p);
    expect((await saved(p))[0]).toMatchObject({ window: { mode: 'windowed', width: 500, height: 300 } });
    await waitFor(() => p.getByRole('spinbutton', { name: 'Width' }).inputValue(), (v) => v === '640');
    await expect(p.getByRole('spinbutton', { name: 'Height' }).inputValue()).resolves.toBe('400');
    await gone(p, bar(p));
  });

  it('a failed save keeps the edits and the bar', async () => {
    const p = await settingsView();
    await mock.set(p, 'save_settings', { error: { kind: 'local', message: 'settings.toml: No space left on device (os error 28)' } });
    await p.getByRole('switch', { name: 'Minimize on play' }).click();
    await save(p);
    await waitFor(() => toasts(p), (t) => t.length === 1);
    expect(await toasts(p)).toEqual([{ text: 'settings.toml: No space left on device (os error 28)', error: true }]);
    await expect(p.getByRole('switch', { name: 'Minimize on play' }).getAttribute('aria-checked')).resolves.toBe('true');
    await expect(bar(p).isVisible()).resolves.toBe(true);
  });

  it('never counts the environment or the profiles as its own edits', async () => {
    const p = await settingsView();
    const moved = { ...STORED(), env: 'stablebuild', profiles: { stablebuild: { accounts: ['tester'] } } };
    await assign(p, { 'preferences.settings': moved });
    expect(await bar(p).count()).toBe(0);
    await p.getByRole('radiogroup', { name: 'Content' }).getByRole('radio', { name: 'Everything' }).click();
    await save(p);
    expect((await saved(p))[0]).toEqual({ ...moved, scope: 'complete' });
  });

  it('opens the stored folder without saving a typed one', async () => {
    const p = await settingsView();
    await p.getByRole('textbox', { name: 'Game files' }).fill('/srv/games');
    await p.getByRole('button', { name: 'Open folder' }).click();
    await waitFor(() => mock.names(p), (n) => n.includes('open_content_folder'));
    expect(await mock.names(p)).toEqual(['open_content_folder']);
    await expect(bar(p).isVisible()).resolves.toBe(true);
  });

  it('imports, exports and loads the game settings at once, reporting through toasts', async () => {
    const p = await settingsView();
    const cases: [string, string, string][] = [
      ['Import', 'import_official_settings', 'Imported settings and 2 character layouts'],
      ['Export', 'export_settings_file', 'Saved the game settings'],
      ['Load', 'import_settings_file', 'Loaded the game settings'],
    ];
    for (const [button, cmd, text] of cases) {
      await assign(p, { 'toasts.list': [] });
      await p.getByRole('button', { name: button, exact: true }).click();
      await waitFor(() => toasts(p), (t) => t.length === 1);
      expect(await toasts(p), button).toEqual([{ text, error: false }]);
      expect((await mock.names(p)).at(-1)).toBe(cmd);
    }
    expect(await bar(p).count()).toBe(0);
  });

  it('draws the view (screenshot for review)', async () => {
    const p = await settingsView();
    await gameWindow(p).getByRole('radio', { name: 'Custom' }).click();
    await p.evaluate(() => document.fonts.ready);
    await p.screenshot({ path: `${SHOTS}/settings.png` });
  });
});

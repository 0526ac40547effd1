// The sign-in and import dialogs against the bridge stand-in: their texts, the form's rules, the server
// choice, and the keyboard: focus starts in the right field, stays inside and returns after.
import { mkdirSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { DIST, SHOTS, pagesOf, waitFor } from '../support/browser';
import type { Spec } from '../support/mock-ipc';
import { bootstrapWith, mock, started, storeState, toasts } from '../support/page';

const page = pagesOf(DIST);
beforeAll(() => mkdirSync(SHOTS, { recursive: true }));

const err = (kind: string, message: string): Spec => ({ error: { kind, message } });
const shot = (p: Page, name: string) => p.screenshot({ path: `${SHOTS}/${name}.png` });
const focused = (p: Page) =>
  p.evaluate(() => {
    const el = document.activeElement;
    return el?.getAttribute('aria-label') ?? el?.getAttribute('autocomplete') ?? el?.textContent?.trim() ?? null;
  });
const gone = (p: Page) => waitFor(() => p.getByRole('dialog').count(), (n) => n === 0);
const opened = (p: Page, name: string) => waitFor(() => p.getByRole('dialog', { name }).count(), (n) => n === 1);
const field = (p: Page, kind: 'username' | 'current-password') => p.locator(`[role=dialog] input[autocomplete="${kind}"]`);
const submit = (p: Page) => p.getByRole('dialog').getByRole('button', { name: 'Sign in' });
const noAccounts = (env: string) =>
  bootstrapWith((b) => {
    b.accounts = [];
    b.settings.env = env;
    b.settings.profiles = {};
  });

describe('the sign-in dialog', () => {
  it('adds an account on another server: trims the name, needs four characters each, and switches first', async () => {
    const p = await page({ fixtures: { bootstrap: noAccounts('bigfeature'), accounts: { ok: [] } } });
    await started(p);
    const opener = p.getByRole('button', { name: 'Add account' }).first();
    await opener.focus();
    await p.keyboard.press('Enter');
    await opened(p, 'Add account');
    const dialog = p.getByRole('dialog');
    await expect(dialog.locator('.sub').innerText()).resolves.toBe(
      'Your Drakensang Online login. The password stays in the Windows Credential Manager.',
    );
    await expect(dialog.getByRole('combobox', { name: 'Server' }).innerText()).resolves.toBe('Production');
    await expect(focused(p)).resolves.toBe('username');
    await p.keyboard.type('  abc  ');
    await field(p, 'current-password').fill('abcd');
    expect(await submit(p).isDisabled()).toBe(true);
    await field(p, 'username').fill('  abcd  ');
    await field(p, 'current-password').fill('abc');
    expect(await submit(p).isDisabled()).toBe(true);
    await field(p, 'current-password').fill('abcd');
    expect(await submit(p).isDisabled()).toBe(false);
    await shot(p, 'dialog-add-account');

    const server = dialog.getByRole('combobox', { name: 'Server' });
    await server.focus();
    await p.keyboard.press('ArrowDown');
    await p.keyboard.press('ArrowDown');
    await shot(p, 'dialog-add-account-servers');
    await p.keyboard.press('Enter');
    await expect(server.innerText()).resolves.toBe('Stablebuild');
    await mock.clear(p);
    await field(p, 'current-password').press('Enter');
    await gone(p);
    expect(await mock.names(p)).toEqual(['save_settings', 'accounts', 'sign_in', 'accounts', 'ping']);
    expect(((await mock.argsOf(p, 'save_settings'))[0] as any).settings.env).toBe('stablebuild');
    expect(await mock.argsOf(p, 'sign_in')).toEqual([{ user: 'abcd', password: 'abcd', remember: true }]);
    expect(await storeState(p, 'session.selected')).toEqual({ 'session.selected': 'abcd' });
  });

  it('a refused password shows the reason with the server name and keeps what was typed', async () => {
    const p = await page();
    await started(p);
    await p.evaluate(() => (window as any).__TOVRIN_UI__.session.addAccount());
    await opened(p, 'Add account');
    await field(p, 'username').fill('carol');
    await field(p, 'current-password').fill('secret');
    await p.getByRole('dialog').getByRole('switch', { name: 'Remember password' }).click();
    await mock.set(p, 'sign_in', err('loginRefused', 'wrong username or password'));
    await mock.hold(p, 'sign_in');
    await submit(p).click();
    await waitFor(() => p.locator('[role=dialog] .spinner').count(), (n) => n === 1);
    expect(await submit(p).isDisabled()).toBe(true);
    await shot(p, 'dialog-signing-in');
    await mock.release(p, 'sign_in');
    await waitFor(() => toasts(p), (t) => t.length === 1);
    expect(await toasts(p)).toEqual([{ text: 'Production: wrong username or password', error: true }]);
    await expect(field(p, 'username').inputValue()).resolves.toBe('carol');
    await expect(field(p, 'current-password').inputValue()).resolves.toBe('secret');
    expect((await mock.argsOf(p, 'sign_in')).at(-1)).toEqual({ user: 'carol', password: 'secret', remember: false });
    expect(await p.getByRole('dialog').count()).toBe(1);
  });

  it('a saved password that is refused asks for it again with the reason, the password field focused', async () => {
    const boot = bootstrapWith((b) => (b.settings.profiles.production.lastAccount = 'Alice'));
    const p = await page({ fixtures: { bootstrap: boot, sign_in: err('loginRefused', 'wrong username or password') } });
    await opened(p, 'Sign in to Alice');
    await p.evaluate(() => document.fonts.ready);
    await expect(p.getByRole('dialog').locator('.sub').innerText()).resolves.toBe(
      'Production refused the saved password: wrong username or password. Enter it again.',
    );
    expect(await p.getByRole('dialog').getByRole('combobox').count()).toBe(0);
    await expect(focused(p)).resolves.toBe('current-password');
    await shot(p, 'dialog-refused-password');
  });

  it('keeps the focus inside, closes the server list before itself on Escape, and gives the focus back', async () => {
    const p = await page({ fixtures: { bootstrap: noAccounts('production'), accounts: { ok: [] } } });
    await started(p);
    const opener = p.getByRole('button', { name: 'Add account' }).first();
    await opener.focus();
    await p.keyboard.press('Enter');
    await opened(p, 'Add account');
    // Tab order: Close, Server, Username, Password, the switch, Cancel (Sign in is disabled); it wraps.
    const order: (string | null)[] = [];
    for (let i = 0; i < 6; i++) {
      await p.keyboard.press('Tab');
      order.push(await focused(p));
    }
    expect(order).toEqual(['current-password', 'Remember password', 'Cancel', 'Close', 'Server', 'username']);
    await p.keyboard.press('Shift+Tab');
    await p.keyboard.press('Shift+Tab');
    await p.keyboard.press('Shift+Tab');
    await expect(focused(p)).resolves.toBe('Cancel');

    await p.getByRole('dialog').getByRole('combobox', { name: 'Server' }).focus();
    await p.keyboard.press('Enter');
    await waitFor(() => p.getByRole('listbox').count(), (n) => n === 1);
    await p.keyboard.press('Escape');
    await waitFor(() => p.getByRole('listbox').count(), (n) => n === 0);
    expect(await p.getByRole('dialog').count()).toBe(1);
    await p.keyboard.press('Escape');
    await gone(p);
    await expect(focused(p)).resolves.toBe('Add account');
    expect(await storeState(p, 'session.dialog')).toEqual({ 'session.dialog': null });
  });

  it('closes with its close button, Cancel and a press on the backdrop, never on a press inside', async () => {
    const p = await page();
    await started(p);
    await mock.clear(p);
    const open = async () => {
      await p.evaluate(() => (window as any).__TOVRIN_UI__.session.addAccount());
      await opened(p, 'Add account');
    };
    await open();
    await p.getByRole('dialog').getByRole('button', { name: 'Close' }).click();
    await gone(p);
    await open();
    await p.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
    await gone(p);
    await open();
    await p.getByRole('dialog').locator('.body').click();
    expect(await p.getByRole('dialog').count()).toBe(1);
    await p.mouse.click(20, 660);
    await gone(p);
    expect(await mock.names(p)).not.toContain('sign_in');
  });
});

describe('the import dialog', () => {
  const offer: Spec = { ok: { official: true, here: false, offered: false } };

  it('offers the import once, imports and says what came along', async () => {
    const p = await page({ fixtures: { game_settings: offer }, hold: ['import_official_settings'] });
    await opened(p, 'Bring your game settings?');
    await p.evaluate(() => document.fonts.ready);
    const dialog = p.getByRole('dialog');
    await expect(dialog.locator('.sub').innerText()).resolves.toBe(
      'tovrin found the settings from the official Drakensang Online launcher on this PC.',
    );
    await expect(dialog.locator('.text').innerText()).resolves.toBe(
      "Graphics, sound, key bindings and every character's window layout come along, so the game feels the way you left it. Your login stays with the official launcher; nothing else is copied. You can also do this later in Settings.",
    );
    await shot(p, 'dialog-import');
    await dialog.getByRole('button', { name: 'Import settings' }).click();
    expect(await dialog.getByRole('button', { name: 'Import settings' }).isDisabled()).toBe(true);
    await mock.release(p, 'import_official_settings');
    await gone(p);
    expect(await toasts(p)).toEqual([{ text: 'Imported settings and 2 character layouts', error: false }]);
    expect(await mock.names(p)).not.toContain('dismiss_settings_import');
  });

  it.each([
    ['Not now', async (p: Page) => p.getByRole('dialog').getByRole('button', { name: 'Not now' }).click()],
    ['the close button', async (p: Page) => p.getByRole('dialog').getByRole('button', { name: 'Close' }).click()],
    ['Escape', async (p: Page) => p.keyboard.press('Escape')],
    ['the backdrop', async (p: Page) => p.mouse.click(20, 20)],
  ])('closing with %s records the answer', async (_name, close) => {
    const p = await page({ fixtures: { game_settings: offer } });
    await opened(p, 'Bring your game settings?');
    await close(p);
    await gone(p);
    expect(await mock.argsOf(p, 'dismiss_settings_import')).toEqual([{}]);
    expect(await mock.names(p)).not.toContain('import_official_settings');
  });
});

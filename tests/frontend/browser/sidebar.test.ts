// The sidebar and the account menu against the bridge stand-in: views, running games, quick play following
// "clients", switching accounts across environments, the update, and the collapsed rail.
import { mkdirSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { DIST, SHOTS, pagesOf, waitFor } from '../support/browser';
import { act, assign, bootstrapWith, mock, mockCall, prepOf, started, storeState } from '../support/page';

const page = pagesOf(DIST);
beforeAll(() => mkdirSync(SHOTS, { recursive: true }));

const shot = (p: Page, name: string) => p.screenshot({ path: `${SHOTS}/${name}.png` });
const sidebar = (p: Page) => p.getByRole('navigation', { name: 'Sidebar' });
const quickPlay = (p: Page) => p.getByRole('group', { name: 'Accounts' });
const playing = (p: Page) => p.getByRole('group', { name: 'Playing' });
const game = (pid: number, user: string, env = 'production', worldName = 'Dragonblight') => ({
  pid,
  user,
  world: 'viii.drakensang.com',
  worldName,
  env,
  started: Date.UTC(2026, 0, 5, 9, 34, 10) / 1000,
});

describe('the sidebar', () => {
  it('switches views with a gliding highlight and shows the download on Servers', async () => {
    const p = await page();
    await started(p);
    const nav = sidebar(p);
    await expect(nav.getByRole('button', { name: 'Servers' }).getAttribute('aria-current')).resolves.toBe('page');
    await nav.getByRole('button', { name: 'Changes' }).click();
    expect(await storeState(p, 'preferences.view')).toEqual({ 'preferences.view': 'changes' });
    await expect(nav.getByRole('button', { name: 'Changes' }).getAttribute('aria-current')).resolves.toBe('page');
    expect(await nav.getByRole('button', { name: 'Servers' }).getAttribute('aria-current')).toBeNull();
    // With reduced motion the pill jumps to the third place, 2 × 42 px down.
    await expect(p.locator('.pill').evaluate((e) => e.style.transform)).resolves.toBe('translateY(84px)');
    await nav.getByRole('button', { name: 'Servers' }).click();
    await mock.emit(p, 'prep', prepOf('required'));
    await mock.emit(p, 'progress', { kibDone: 333, kibTotal: 1000, filesDone: 0, filesTotal: 0, linked: 0, failed: 0, kibPerSec: 0 });
    await expect(nav.locator('.badge').innerText()).resolves.toBe('33%');
    // Its top strip moves the window like the title bar.
    const strip = (await nav.locator('[data-tovrin-drag-region]').boundingBox())!;
    await p.mouse.move(strip.x + 50, strip.y + 20);
    await p.mouse.down();
    await p.mouse.up();
    expect(await mock.windowOps(p)).toContain('startDragging');
  });

  it('collapses to a rail with tooltips, and keeps that through a restart', async () => {
    const p = await page();
    await started(p);
    const nav = sidebar(p);
    await nav.getByRole('button', { name: 'Graphics' }).hover();
    await p.clock.runFor(150);
    expect(await p.getByRole('tooltip').count()).toBe(0);
    await nav.getByRole('button', { name: 'Collapse sidebar' }).click();
    await expect(p.evaluate(() => localStorage.getItem('tovrin.sidebar.collapsed'))).resolves.toBe('1');
    await p.clock.runFor(300);
    expect((await nav.boundingBox())!.width).toBe(64);
    await nav.getByRole('button', { name: 'Graphics' }).hover();
    await p.clock.runFor(150);
    await expect(p.getByRole('tooltip').innerText()).resolves.toBe('Graphics');
    await nav.getByRole('button', { name: 'Settings' }).hover();
    await p.clock.runFor(50);
    await expect(p.getByRole('tooltip').innerText()).resolves.toBe('Settings');
    await shot(p, 'sidebar-collapsed');
    await p.reload();
    await started(p);
    await expect(sidebar(p).getByRole('button', { name: 'Expand sidebar' }).count()).resolves.toBe(1);
    await sidebar(p).getByRole('button', { name: 'Expand sidebar' }).click();
    await expect(p.evaluate(() => localStorage.getItem('tovrin.sidebar.collapsed'))).resolves.toBe('0');
  });

  it('lists running games of every environment with show, restart and close, and a spinner while one acts', async () => {
    const p = await page({ fixtures: { clients: { ok: [game(5, 'Alice'), game(6, 'tester', 'stablebuild', 'Testworld')] } } });
    await started(p);
    const section = playing(p);
    await expect(section.innerText()).resolves.toMatch(/^PLAYING\s*2\s*Alice\s*Dragonblight, 25m\s*tester\s*Testworld, 25m$/);
    // The sidebar's clock moves every 15 s.
    await p.clock.fastForward(15_000);
    await expect(section.locator('[data-pid="5"]').innerText()).resolves.toContain('Dragonblight, 26m');
    await section.locator('[data-pid="5"]').hover();
    await shot(p, 'sidebar-playing');
    await mock.clear(p);
    const row = section.locator('[data-pid="5"]');
    await row.getByRole('button', { name: 'Show game' }).click();
    await mock.hold(p, 'restart_client');
    await row.getByRole('button', { name: 'Restart' }).click();
    await waitFor(() => row.getByRole('status').count(), (n) => n === 1);
    expect(await row.getByRole('button').count()).toBe(0);
    await mock.release(p, 'restart_client');
    await row.getByRole('button', { name: 'Close' }).click();
    expect(await mock.log(p)).toEqual(['invoke:focus_client', 'invoke:restart_client', 'invoke:stop_client']);
    expect((await mock.argsOf(p, 'focus_client'))[0]).toEqual({ pid: 5 });
    // From the keyboard: the buttons show once the focus is in the row, and Enter acts.
    await p.mouse.move(600, 300);
    const actions = section.locator('[data-pid="6"] .sb-actions');
    // The buttons fade on the browser's own animation timeline, which the held clock does not move: wait for
    // the fade to end.
    const opacity = () => actions.evaluate((e) => getComputedStyle(e).opacity);
    await waitFor(opacity, (o) => o === '0');
    await section.locator('[data-pid="6"]').getByRole('button', { name: 'Show game' }).focus();
    await waitFor(opacity, (o) => o === '1');
    await p.keyboard.press('Enter');
    expect((await mock.argsOf(p, 'focus_client')).at(-1)).toEqual({ pid: 6 });
    // Collapsed: one avatar per game, which shows it.
    await sidebar(p).getByRole('button', { name: 'Collapse sidebar' }).click();
    await sidebar(p).getByRole('button', { name: "Show tester's game" }).click();
    expect((await mock.argsOf(p, 'focus_client')).at(-1)).toEqual({ pid: 6 });
  });

  it('quick play follows "clients": an account with a running game leaves the list and comes back', async () => {
    const p = await page();
    await started(p);
    const section = quickPlay(p);
    expect(await section.locator('.sb-user').allInnerTexts()).toEqual(['Alice', 'bob']);
    // The files are not in yet: the tip says why and the click does nothing.
    const alice = section.getByRole('button', { name: 'The game files are still preparing' }).first();
    expect(await alice.getAttribute('aria-disabled')).toBe('true');
    await alice.click({ force: true });
    expect(await mock.argsOf(p, 'play')).toEqual([]);
    await mock.emit(p, 'prep', prepOf('ready', true));
    await section.getByRole('button', { name: 'Play Alice on Duria' }).click();
    expect(await mock.argsOf(p, 'play')).toEqual([{ user: 'Alice', world: 'ix.drakensang.com' }]);
    await mock.emit(p, 'clients', [game(5, 'ALICE')]);
    await waitFor(() => section.locator('.sb-user').allInnerTexts(), (u) => u.join() === 'bob');
    // The open account itself is offered while none of its games runs.
    await mock.emit(p, 'clients', [game(5, 'ALICE'), game(6, 'bob', 'stablebuild')]);
    expect(await section.locator('.sb-user').allInnerTexts()).toEqual(['bob']);
    await mock.emit(p, 'clients', []);
    await waitFor(() => section.locator('.sb-user').allInnerTexts(), (u) => u.join() === 'Alice,bob');
    await assign(p, { 'session.world': null });
    await section.getByRole('button', { name: 'Pick a server first' }).first().click({ force: true });
    expect(await mock.argsOf(p, 'play')).toHaveLength(1);
  });

  it('quick play is single: every play button waits while one account starts', async () => {
    const p = await page();
    await started(p);
    await mock.emit(p, 'prep', prepOf('ready', true));
    await mock.hold(p, 'play');
    await quickPlay(p).getByRole('button', { name: 'Play bob on Duria' }).click();
    await waitFor(() => quickPlay(p).getByRole('status', { name: 'Starting bob' }).count(), (n) => n === 1);
    expect(await quickPlay(p).getByRole('button', { name: 'Play Alice on Duria' }).isDisabled()).toBe(true);
    await mock.release(p, 'play');
    await waitFor(() => quickPlay(p).getByRole('button', { name: 'Play Alice on Duria' }).isDisabled(), (d) => !d);
  });

  it('offers the launcher update and installs it once', async () => {
    const p = await page({ fixtures: { check_update: { ok: '0.2.0' } }, hold: ['install_update'] });
    await started(p);
    const button = sidebar(p).getByRole('button', { name: 'Update to 0.2.0' });
    await expect(button.innerText()).resolves.toBe('Update to 0.2.0');
    await button.hover();
    await p.clock.runFor(150);
    await expect(p.getByRole('tooltip').innerText()).resolves.toBe('Games keep running');
    await button.click();
    await expect(button.innerText()).resolves.toBe('Updating');
    expect(await button.isDisabled()).toBe(true);
    await mock.release(p, 'install_update');
    expect(await mock.argsOf(p, 'install_update')).toEqual([{}]);
  });
});

describe('the account menu', () => {
  const menuItems = (p: Page) => p.getByRole('menu', { name: 'Account' }).getByRole('menuitem').allInnerTexts();
  const trigger = (p: Page) => sidebar(p).locator('.account-trigger');

  it('lists the other accounts of every environment and switches the environment before signing in', async () => {
    const p = await page();
    await started(p);
    await expect(trigger(p).innerText()).resolves.toMatch(/^B\s*bob\s*Signed out$/);
    await trigger(p).click();
    expect((await menuItems(p)).map((t) => t.replace(/\s+/g, ' ').trim())).toEqual([
      'A Alice ID 7',
      'T tester Stablebuild, Signed out',
      'Add account',
      'Sign in',
      'Remove bob',
    ]);
    await shot(p, 'account-menu');
    await mock.clear(p);
    await p.getByRole('menuitem', { name: /tester/ }).click();
    await waitFor(() => mock.names(p), (n) => n.filter((c) => c === 'accounts').length === 2);
    expect(await mock.names(p)).toEqual(['save_settings', 'accounts', 'sign_in', 'accounts', 'ping']);
    expect(((await mock.argsOf(p, 'save_settings'))[0] as any).settings.env).toBe('stablebuild');
    expect(await mock.argsOf(p, 'sign_in')).toEqual([{ user: 'tester', password: null, remember: false }]);
    await expect(trigger(p).innerText()).resolves.toMatch(/^T\s*tester\s*Stablebuild, Signed out$/);
    await expect(p.locator('.facts').innerText()).resolves.toContain('Stablebuild');
    await waitFor(() => p.getByRole('menu').count(), (n) => n === 0); // the menu closes after the switch
  });

  it('signs out an online account, signs in an offline one, and removes without asking', async () => {
    const p = await page();
    await started(p);
    const online = globalThis.tovrinMockIpc.defaultFixtures().accounts as { ok: any[] };
    online.ok[1].online = true;
    await mock.set(p, 'accounts', online);
    await act(p, 'session.refreshAccounts');
    await expect(trigger(p).innerText()).resolves.toMatch(/^B\s*bob\s*Signed in$/);
    await trigger(p).click();
    await mock.clear(p);
    await p.getByRole('menuitem', { name: 'Sign out' }).click();
    await waitFor(() => mock.names(p), (n) => n.includes('accounts'));
    expect(await mock.argsOf(p, 'sign_out')).toEqual([{ env: 'production', user: 'bob' }]);

    await mockCall(p, 'restore', 'accounts');
    await act(p, 'session.refreshAccounts');
    await trigger(p).click();
    await mock.clear(p);
    await p.getByRole('menuitem', { name: 'Sign in' }).click();
    await waitFor(() => mock.names(p), (n) => n.includes('accounts'));
    expect(await mock.argsOf(p, 'sign_in')).toEqual([{ user: 'bob', password: null, remember: false }]);

    await trigger(p).click();
    await mock.clear(p);
    await p.getByRole('menuitem', { name: 'Remove bob' }).click();
    await waitFor(() => mock.names(p), (n) => n.includes('remove_account'));
    expect(await mock.argsOf(p, 'remove_account')).toEqual([{ env: 'production', user: 'bob' }]);
    await waitFor(() => trigger(p).innerText(), (t) => t.trim() === 'Choose an account');
    await expect(p.locator('.welcome .title').innerText()).resolves.toBe('Pick an account');
  });

  it('works from the keyboard: open with the arrows, move, choose, and Escape gives the focus back', async () => {
    const p = await page();
    await started(p);
    await trigger(p).focus();
    await p.keyboard.press('ArrowDown');
    await expect(p.evaluate(() => document.activeElement?.textContent?.replace(/\s+/g, ' ').trim())).resolves.toBe('A Alice ID 7');
    await p.keyboard.press('Escape');
    await waitFor(() => p.getByRole('menu').count(), (n) => n === 0);
    await expect(p.evaluate(() => document.activeElement?.classList.contains('account-trigger'))).resolves.toBe(true);
    await p.keyboard.press('ArrowDown');
    await p.keyboard.press('ArrowDown');
    await p.keyboard.press('ArrowDown');
    await p.keyboard.press('Enter');
    // "Add account" opened the dialog, whose username field has the focus.
    await waitFor(() => p.getByRole('dialog', { name: 'Add account' }).count(), (n) => n === 1);
    await expect(p.evaluate(() => document.activeElement?.getAttribute('autocomplete'))).resolves.toBe('username');
  });

  it('without accounts the trigger invites to add one', async () => {
    const none = bootstrapWith((b) => {
      b.accounts = [];
      b.settings.profiles = {};
    });
    const p = await page({ fixtures: { bootstrap: none, accounts: { ok: [] } } });
    await started(p);
    await expect(trigger(p).innerText()).resolves.toBe('Add an account');
    await trigger(p).click();
    expect(await menuItems(p)).toEqual(['Add account']);
  });
});

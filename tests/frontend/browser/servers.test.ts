// The servers view and its play bar against the bridge stand-in: the welcome screens, the world list with
// its groups and pings, and the play bar through the preparation, a queued play, a world switch and a pause.
import { mkdirSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { DIST, SHOTS, pagesOf, waitFor } from '../support/browser';
import type { Spec } from '../support/mock-ipc';
import { act, assign, bootstrapWith, mock, prepOf, progressOf, started, storeState, toasts } from '../support/page';

const page = pagesOf(DIST);
beforeAll(() => mkdirSync(SHOTS, { recursive: true }));

const err = (kind: string, message: string): Spec => ({ error: { kind, message } });
const shot = (p: Page, name: string) => p.screenshot({ path: `${SHOTS}/${name}.png` });
const main = (p: Page) => p.locator('.playbar .main');
const text = async (p: Page, selector: string) => (await p.locator(selector).innerText()).replace(/\s+/g, ' ').trim();
const noAccounts = (env = 'production') =>
  bootstrapWith((b) => {
    b.accounts = [];
    b.settings.env = env;
    b.settings.profiles = {};
  });
const bob = { pid: 41, user: 'bob', world: 'viii.drakensang.com', worldName: 'Dragonblight', env: 'production', started: 0 };

describe('the welcome screens', () => {
  it.each([
    ['no account saved', { bootstrap: noAccounts() }, 'Welcome to tovrin', 'Add your Drakensang Online account. The game is already downloading.'],
    [
      'no account on a test environment',
      { bootstrap: noAccounts('stablebuild') },
      'No Stablebuild account yet',
      'Test servers have accounts of their own. Add the one you play Stablebuild with.',
    ],
  ])('%s', async (name, fixtures, title, body) => {
    const p = await page({ fixtures });
    await started(p);
    await expect(text(p, '.welcome .title')).resolves.toBe(title);
    await expect(text(p, '.welcome .text')).resolves.toBe(body);
    expect(await mock.names(p)).not.toContain('sign_in');
    await mock.emit(p, 'prep', prepOf('required'));
    await mock.emit(p, 'progress', progressOf(2048, 8192, 1024));
    await expect(text(p, '.welcome .download')).resolves.toBe('Downloading essentials 25%');
    await shot(p, `servers-welcome-${name.replace(/ /g, '-')}`);
    await p.getByRole('button', { name: 'Add account' }).first().click();
    await waitFor(() => p.getByRole('dialog', { name: 'Add account' }).count(), (n) => n === 1);
  });

  it('asks to pick an account when some are saved but none is open, and shows a sign-in in progress', async () => {
    const p = await page({ hold: ['sign_in'] });
    await waitFor(() => mock.names(p), (n) => n.includes('sign_in'));
    await mock.emit(p, 'prep', prepOf('required'));
    await expect(text(p, '.welcome .title')).resolves.toBe('Signing in');
    await expect(text(p, '.welcome .text')).resolves.toBe('Opening a session for bob.');
    // No download block while signing in, even while downloading.
    expect(await p.locator('.welcome .download').count()).toBe(0);
    await expect(p.getByRole('progressbar', { name: 'Signing in' }).getAttribute('aria-valuenow')).resolves.toBeNull();
    await shot(p, 'servers-signing-in');
    await mock.release(p, 'sign_in', err('network', 'the portal is down'));
    await assign(p, { 'session.selected': null });
    await expect(text(p, '.welcome .title')).resolves.toBe('Pick an account');
    await expect(text(p, '.welcome .text')).resolves.toBe('Choose an account from the menu at the bottom left.');
  });

  it('a signed-out account signs in again from its panel', async () => {
    const p = await page();
    await started(p);
    await act(p, 'session.signOut', 'bob');
    await expect(text(p, '.welcome .title')).resolves.toBe('bob');
    await expect(text(p, '.welcome .text')).resolves.toBe('This account is signed out.');
    await shot(p, 'servers-signed-out');
    await mock.clear(p);
    await p.getByRole('button', { name: 'Sign in' }).first().click();
    await waitFor(() => mock.names(p), (n) => n.includes('accounts'));
    expect(await mock.argsOf(p, 'sign_in')).toEqual([{ user: 'bob', password: null, remember: false }]);
    expect(await p.locator('.hero .name').innerText()).toBe('Duria');
  });
});

describe('the world screen', () => {
  const worlds = [
    { host: 'a1.example', name: 'Ash', region: 'Europe', group: 'Europe PvP', active: true, visited: true },
    { host: 'a2.example', name: 'Birch', region: 'Europe', group: 'Europe PvP', active: false, visited: true },
    { host: 'b1.example', name: 'Cedar', region: 'America', group: 'America', active: false, visited: false },
    { host: 'a3.example', name: 'Dogwood', region: 'Europe', group: 'Europe PvP', active: false, visited: false },
  ];
  const pings = [
    { host: 'a1.example', ms: 79, exact: true },
    { host: 'a2.example', ms: 80, exact: true },
    { host: 'b1.example', ms: 120, exact: false },
    { host: 'a3.example', ms: 160, exact: true },
  ];

  it('groups the worlds, shows exact and estimated pings in their tones, and measures again every 30 s', async () => {
    const p = await page({ fixtures: { sign_in: { ok: worlds }, ping: { ok: pings } } });
    await started(p);
    await waitFor(() => mock.names(p), (n) => n.includes('ping'));
    expect(await p.locator('.panel .group').allInnerTexts()).toEqual(['EUROPE PVP', 'AMERICA', 'EUROPE PVP']);
    const rows = await p.locator('.panel .row').evaluateAll((rows) =>
      rows.map((r) => [r.querySelector('.name')?.textContent, r.querySelector('.ping')?.className.match(/tone-(\w+)/)?.[1], r.querySelector('.ping')?.textContent?.trim()]),
    );
    expect(rows).toEqual([
      ['Ash', 'success', '79 ms'],
      ['Birch', 'warning', '80 ms'],
      ['Cedar', 'warning', '~120 ms'],
      ['Dogwood', 'danger', '160 ms'],
    ]);
    await expect(p.locator('.panel .row').first().locator('.meta').innerText()).resolves.toMatch(/Europe\s*\/\s*Current/);
    await expect(p.locator('.panel .row').nth(1).locator('.meta').innerText()).resolves.toMatch(/Europe\s*\/\s*Played/);
    await expect(text(p, '.panel .badge')).resolves.toBe('4');
    // The PvP glow follows the chosen world's group.
    expect(await p.locator('.glow.pvp').count()).toBe(1);
    await p.locator('.panel .row', { hasText: 'Cedar' }).hover();
    await p.locator('.panel .row', { hasText: 'Cedar' }).locator('.ping').hover();
    await p.clock.runFor(120);
    await expect(p.getByRole('tooltip').innerText()).resolves.toBe("Estimated from the server's region; exact after you play here once");
    await p.locator('.panel .row', { hasText: 'Cedar' }).click();
    expect(await storeState(p, 'session.world')).toEqual({ 'session.world': 'b1.example' });
    expect(await p.locator('.glow.pvp').count()).toBe(0);
    await expect(text(p, '.hero .status')).resolves.toBe('New to this account');
    await expect(text(p, '.facts')).resolves.toBe('Environment Production Ping ~120 ms');
    await shot(p, 'servers-worlds');

    expect(await mock.argsOf(p, 'ping')).toEqual([{ hosts: ['a1.example', 'a2.example', 'b1.example', 'a3.example'] }]);
    await p.clock.fastForward(29_700); // 120 ms already passed for the tooltip
    expect(await mock.argsOf(p, 'ping')).toHaveLength(1);
    await p.clock.fastForward(400);
    await waitFor(() => mock.argsOf(p, 'ping'), (a) => a.length === 2);
    // A new world list is measured at once; an empty one stops the timer.
    await act(p, 'session.showWorlds', worlds.slice(0, 1));
    await waitFor(() => mock.argsOf(p, 'ping'), (a) => a.length === 3);
    expect((await mock.argsOf(p, 'ping'))[2]).toEqual({ hosts: ['a1.example'] });
    await assign(p, { 'session.worlds': [] });
    await p.clock.fastForward(31_000);
    await p.clock.fastForward(31_000);
    expect(await mock.argsOf(p, 'ping')).toHaveLength(3);
  });

  it('moves the choice with the arrow keys and plays on a double click, once while a play is in flight', async () => {
    const p = await page({ fixtures: { sign_in: { ok: worlds } } });
    await started(p);
    await mock.emit(p, 'prep', prepOf('ready', true));
    await p.locator('.panel .row.checked').focus();
    await p.keyboard.press('ArrowDown');
    expect(await storeState(p, 'session.world')).toEqual({ 'session.world': 'a2.example' });
    await expect(p.evaluate(() => document.activeElement?.getAttribute('data-host'))).resolves.toBe('a2.example');
    await mock.hold(p, 'play');
    await p.locator('.panel .row', { hasText: 'Cedar' }).dblclick();
    await expect(main(p).getAttribute('data-state')).resolves.toBe('launching');
    await expect(text(p, '.playbar .main')).resolves.toBe('Starting the game Checking the session');
    await p.locator('.panel .row', { hasText: 'Ash' }).dblclick();
    await mock.release(p, 'play');
    expect(await mock.argsOf(p, 'play')).toEqual([{ user: 'bob', world: 'b1.example' }]);
  });

  it('refresh signs the account in again and reloads its worlds', async () => {
    const p = await page();
    await started(p);
    await mock.clear(p);
    await p.getByRole('button', { name: 'Refresh' }).click();
    await waitFor(() => mock.names(p), (n) => n.includes('accounts'));
    expect(await mock.argsOf(p, 'sign_in')).toEqual([{ user: 'bob', password: null, remember: false }]);
  });
});

describe('the play bar', () => {
  it('a play answered notReady waits in prepare and starts by itself once the files allow it', async () => {
    const p = await page({ fixtures: { play: err('notReady', 'the game files are still being prepared') } });
    await started(p);
    await mock.emit(p, 'prep', prepOf('required'));
    await mock.emit(p, 'progress', progressOf(1024, 4096, 2048));
    await act(p, 'play.play');
    expect(await toasts(p)).toEqual([{ text: 'the game files are still being prepared', error: false }]);
    await expect(main(p).getAttribute('data-state')).resolves.toBe('prepare');
    await expect(text(p, '.playbar .main')).resolves.toBe('Downloading essentials The game starts once the files are in 25%');
    expect(await main(p).isDisabled()).toBe(true);
    await expect(text(p, '.playbar .status')).resolves.toBe('1.0 MB of 4.0 MB Pause');
    await shot(p, 'playbar-queued');
    await mock.set(p, 'play', { ok: null });
    await mock.hold(p, 'play');
    await mock.emit(p, 'prep', prepOf('optional', true));
    await waitFor(() => mockPending(p), (n) => n === 1);
    await expect(main(p).getAttribute('data-state')).resolves.toBe('launching');
    await mock.release(p, 'play');
    expect(await mock.argsOf(p, 'play')).toHaveLength(2);
    await expect(main(p).getAttribute('data-state')).resolves.toBe('play');
    await expect(text(p, '.playbar .main')).resolves.toBe('Play The rest downloads in the background');
    await expect(text(p, '.playbar .status')).resolves.toBe('Ready to play rest 25%, 2.0 MB/s Pause');
    await shot(p, 'playbar-play-rest');
  });

  it('switch closes the game on the old world and plays on the chosen one; show and close reach the game', async () => {
    const p = await page({ fixtures: { clients: { ok: [bob] } } });
    await started(p);
    await mock.emit(p, 'prep', prepOf('ready', true));
    await expect(text(p, '.playbar .main')).resolves.toBe('Play on Duria Closes the game on Dragonblight');
    await shot(p, 'playbar-switch');
    await mock.clear(p);
    await mock.hold(p, 'stop_client');
    await main(p).click();
    await expect(main(p).getAttribute('data-state')).resolves.toBe('restarting');
    expect(await p.getByRole('button', { name: 'Close the game' }).isDisabled()).toBe(true);
    await mock.emit(p, 'clients', []);
    await mock.release(p, 'stop_client');
    await waitFor(() => mock.names(p), (n) => n.includes('play'));
    expect(await mock.log(p)).toEqual(['invoke:stop_client', 'invoke:play']);
    expect(await mock.argsOf(p, 'stop_client')).toEqual([{ pid: 41 }]);
    expect(await mock.argsOf(p, 'play')).toEqual([{ user: 'bob', world: 'ix.drakensang.com' }]);

    // The game now runs on the chosen world: the bar shows it and its buttons reach it.
    await mock.emit(p, 'clients', [{ ...bob, world: 'ix.drakensang.com', worldName: 'Duria', started: Date.UTC(2026, 0, 5, 8, 58) / 1000 }]);
    await expect(text(p, '.playbar .main')).resolves.toBe('Show game On Duria for 1h 2m');
    await p.clock.fastForward(15_000);
    await expect(text(p, '.playbar .main')).resolves.toBe('Show game On Duria for 1h 2m');
    await p.clock.fastForward(45_000);
    await expect(text(p, '.playbar .main')).resolves.toBe('Show game On Duria for 1h 3m');
    await shot(p, 'playbar-running');
    await mock.clear(p);
    await main(p).click();
    await p.getByRole('button', { name: 'Restart the game' }).click();
    await p.getByRole('button', { name: 'Close the game' }).click();
    expect(await mock.log(p)).toEqual(['invoke:focus_client', 'invoke:restart_client', 'invoke:stop_client']);
    expect(await mock.argsOf(p, 'restart_client')).toEqual([{ pid: 41 }]);
  });

  it('a paused download shows where it stopped and resumes from the button; paused rest keeps its resume', async () => {
    const p = await page();
    await started(p);
    await mock.emit(p, 'prep', prepOf('required'));
    await mock.emit(p, 'progress', progressOf(427, 1000));
    await mock.emit(p, 'prep', prepOf('paused'));
    await expect(text(p, '.playbar .main')).resolves.toBe('Download paused Resume');
    await expect(text(p, '.playbar .status')).resolves.toBe('Paused at 42%');
    await shot(p, 'playbar-paused');
    await mock.clear(p);
    await main(p).click();
    expect(await mock.names(p)).toEqual(['resume']);

    // With play possible the bar offers play, and the status line still offers the resume.
    await mock.emit(p, 'prep', prepOf('paused', true));
    await expect(main(p).getAttribute('data-state')).resolves.toBe('play');
    await p.locator('.playbar .status').getByRole('button', { name: 'Resume' }).click();
    expect(await mock.names(p)).toEqual(['resume', 'resume']);

    await mock.emit(p, 'prep', prepOf('optional', true));
    await p.locator('.playbar .status').getByRole('button', { name: 'Pause' }).click();
    expect(await mock.names(p)).toEqual(['resume', 'resume', 'pause']);
  });

  it('a failed download says so in the danger colour and retries', async () => {
    const p = await page();
    await started(p);
    await mock.emit(p, 'prep', prepOf('failed'));
    await expect(text(p, '.playbar .main')).resolves.toBe('Download failed Retry');
    await expect(text(p, '.playbar .status')).resolves.toBe('The download stopped');
    const colour = await p.locator('.playbar .status .error').evaluate((e) => getComputedStyle(e).color);
    expect(colour).toBe('rgb(235, 104, 104)');
    await mock.emit(p, 'prep', prepOf('failed', false, 'no content mirror is usable'));
    await expect(text(p, '.playbar .status')).resolves.toBe('no content mirror is usable');
    await shot(p, 'playbar-failed');
    await mock.clear(p);
    await main(p).click();
    expect(await mock.names(p)).toEqual(['resume']);
  });

  it('a session that ended on play asks for the password and plays once signed in', async () => {
    const boot = bootstrapWith((b) => (b.settings.profiles.production.lastAccount = 'Alice'));
    const p = await page({ fixtures: { bootstrap: boot, play: err('needsPassword', 'sign in again') } });
    await started(p);
    await mock.emit(p, 'prep', prepOf('ready', true));
    await main(p).click();
    const dialog = p.getByRole('dialog', { name: 'Sign in to Alice' });
    await waitFor(() => dialog.count(), (n) => n === 1);
    await expect(dialog.innerText()).resolves.toContain('The session ended. Sign in again and the game starts right after.');
    await mock.set(p, 'play', { ok: null });
    await p.keyboard.type('hunter22');
    await p.keyboard.press('Enter');
    await waitFor(() => mock.argsOf(p, 'play'), (a) => a.length === 2);
    expect((await mock.argsOf(p, 'sign_in')).at(-1)).toEqual({ user: 'Alice', password: 'hunter22', remember: true });
    expect((await mock.argsOf(p, 'play'))[1]).toEqual({ user: 'Alice', world: 'ix.drakensang.com' });
  });
});

function mockPending(p: Page): Promise<number> {
  return p.evaluate(() => (window as any).__TOVRIN_MOCK__.pendingCount('play'));
}

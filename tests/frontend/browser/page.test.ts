// The built page against the bridge stand-in: start-up, window operations, toasts, the store's error rules
// and text safety, with the page's clock held still and advanced by the tests.
import { mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { beforeAll, describe, expect, it } from 'vitest';
import { DIST, SHOTS, pagesOf, waitFor } from '../support/browser';
import type { Spec } from '../support/mock-ipc';
import '../support/mock-ipc.js';
import { act, assign, mock, mockCall, storeState, toasts } from '../support/page';
import { START } from '../support/start';

const defaults = () => globalThis.tovrinMockIpc.defaultFixtures();

const page = pagesOf(DIST);

beforeAll(() => {
  mkdirSync(SHOTS, { recursive: true });
});

const err = (kind: string, message: string): Spec => ({ error: { kind, message } });

describe('the built page', () => {
  it('is one script, one stylesheet and the five fonts, nothing inline', () => {
    const html = readFileSync(`${DIST}/index.html`, 'utf8');
    expect(html).toMatch(/^<!DOCTYPE html>/);
    expect(html).toContain('<html lang="en">');
    expect(html).toContain('<title>tovrin</title>');
    expect(html).toContain('<div id="app"></div>');
    expect(html.match(/<script\b[^>]*>/g)).toEqual([expect.stringMatching(/type="module" crossorigin src="\/assets\/index-[\w-]+\.js"/)]);
    expect(html).not.toMatch(/<script\b[^>]*>[^<]+<\/script>/);
    expect(html).not.toContain('<style');
    expect(html.match(/<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]+\.css">/g)).toHaveLength(1);
    const assets = readdirSync(`${DIST}/assets`).sort();
    expect(assets.filter((f) => f.endsWith('.js'))).toHaveLength(1);
    expect(assets.filter((f) => f.endsWith('.css'))).toHaveLength(1);
    expect(assets.filter((f) => f.endsWith('.woff2')).map((f) => f.replace(/-[\w-]{8}\.woff2$/, ''))).toEqual([
      'montserrat-cyrillic-ext-wght-normal',
      'montserrat-cyrillic-wght-normal',
      'montserrat-latin-ext-wght-normal',
      'montserrat-latin-wght-normal',
      'montserrat-vietnamese-wght-normal',
    ]);
    expect(assets).toHaveLength(7);
  });
});

describe('start-up', () => {
  it('subscribes to the events, then bootstraps, checks for an update, lists clients and game settings, and signs in the last account', async () => {
    const p = await page();
    // The servers view measures the pings of the world list as soon as it shows.
    const log = await waitFor(() => mock.log(p), (log) => log.length >= START.length + 1);
    expect(log.filter((e) => e !== 'invoke:ping')).toEqual(START);
    expect(log.indexOf('invoke:ping')).toBeGreaterThan(log.indexOf('invoke:sign_in'));
    expect(await mock.argsOf(p, 'sign_in')).toEqual([{ user: 'bob', password: null, remember: false }]);
    expect(await storeState(p, 'session.selected', 'session.world', 'session.version')).toEqual({
      'session.selected': 'bob',
      'session.world': 'ix.drakensang.com',
      'session.version': '0.1.6',
    });
  });

  it('does not wait for the update check', async () => {
    const p = await page({ hold: ['check_update'] });
    await waitFor(() => mock.names(p), (n) => n.includes('accounts'));
    expect(await storeState(p, 'session.update')).toEqual({ 'session.update': null });
    await mock.release(p, 'check_update', { ok: '0.2.0' });
    await waitFor(() => storeState(p, 'session.update'), (s) => s['session.update'] === '0.2.0');
  });

  it('shows the window after two frames and again after a second', async () => {
    const p = await page();
    expect(await mock.windowOps(p)).toEqual([]);
    await p.clock.runFor(16);
    expect(await mock.windowOps(p)).toEqual([]);
    await p.clock.runFor(16);
    expect(await mock.windowOps(p)).toEqual(['show']);
    await p.clock.runFor(900);
    expect(await mock.windowOps(p)).toEqual(['show']);
    await p.clock.runFor(100);
    expect(await mock.windowOps(p)).toEqual(['show', 'show']);
  });

  it('warns when the launcher does not answer within 5 s, and still starts when it does', async () => {
    const p = await page({ hold: ['bootstrap'] });
    await waitFor(() => mock.names(p), (n) => n.includes('bootstrap'));
    await p.clock.runFor(4990);
    expect(await toasts(p)).toEqual([]);
    expect(await p.locator('.version').count()).toBe(0);
    await p.clock.runFor(20);
    await waitFor(() => toasts(p), (t) => t.length === 1);
    expect(await toasts(p)).toEqual([{ text: "The launcher's backend is not answering", error: true }]);
    await mock.release(p, 'bootstrap');
    await waitFor(() => storeState(p, 'session.selected'), (s) => s['session.selected'] === 'bob');
    await expect(p.locator('.version').textContent()).resolves.toBe('0.1.6');
  });

  it('a bootstrap answered in time leaves the watchdog quiet', async () => {
    const p = await page();
    await waitFor(() => mock.names(p), (n) => n.includes('accounts'));
    await p.clock.runFor(6000);
    expect(await toasts(p)).toEqual([]);
  });

  it('a failed start says why', async () => {
    const p = await page({ fixtures: { clients: { throw: 'bridge went away' } } });
    await waitFor(() => toasts(p), (t) => t.length === 1);
    expect(await toasts(p)).toEqual([{ text: 'tovrin could not start: bridge went away', error: true }]);
  });

  it('a refusal as a plain string reads as its text', async () => {
    const p = await page({ fixtures: { bootstrap: { reject: 'command bootstrap not allowed' } } });
    await waitFor(() => toasts(p), (t) => t.length === 1);
    expect(await toasts(p)).toEqual([{ text: 'command bootstrap not allowed', error: true }]);
    expect(await mock.names(p)).toEqual(['bootstrap']);
    // The watchdog was cleared by the answer.
    await p.clock.runFor(6000);
    expect((await toasts(p)).map((t) => t.text)).not.toContain("The launcher's backend is not answering");
  });
});

describe('toasts', () => {
  it('each expires 4200 ms after it was shown', async () => {
    const p = await page();
    await waitFor(() => mock.names(p), (n) => n.includes('accounts'));
    await mock.emit(p, 'notice', { error: true, text: '3 files failed; the game fetches them itself' });
    await p.clock.runFor(1000);
    await mock.emit(p, 'notice', { error: false, text: 'A content update is out; fetching it' });
    await waitFor(() => toasts(p), (t) => t.length === 2);
    expect(await toasts(p)).toEqual([
      { text: '3 files failed; the game fetches them itself', error: true },
      { text: 'A content update is out; fetching it', error: false },
    ]);
    await p.clock.runFor(3210);
    await waitFor(() => toasts(p), (t) => t.length === 1);
    expect(await toasts(p)).toEqual([{ text: 'A content update is out; fetching it', error: false }]);
    await p.clock.runFor(1000);
    await waitFor(() => toasts(p), (t) => t.length === 0);
  });

  it('shows markup from the launcher as characters', async () => {
    const markup = '<img src="x" onerror="window.__owned = 1"><b>bold</b> & more';
    const boot = defaults().bootstrap as { ok: Record<string, unknown> };
    const p = await page({ fixtures: { bootstrap: { ok: { ...boot.ok, version: markup } } } });
    await waitFor(() => mock.names(p), (n) => n.includes('accounts'));
    await mock.emit(p, 'notice', { error: true, text: markup });
    await mock.set(p, 'sign_in', err('network', markup));
    await act(p, 'session.select', 'bob');
    await waitFor(() => toasts(p), (t) => t.length === 2);
    expect((await toasts(p)).map((t) => t.text)).toEqual([markup, markup]);
    await expect(p.locator('.version').textContent()).resolves.toBe(markup);
    expect(await p.locator('#app img, #app b').count()).toBe(0);
    expect(await p.evaluate(() => (window as { __owned?: number }).__owned)).toBeUndefined();
  });
});

describe('error rules of the store', () => {
  const SESSION_ENDED = 'The session ended. Sign in again and the game starts right after.';
  const REFUSED = 'wrong username or password';
  const client = { pid: 9, user: 'Alice', world: 'x.drakensang.com', worldName: 'Fenrir', env: 'production', started: 0 };
  const signInDialog = (user: string, reason: string | null, after: string | null, world?: string | null) => ({
    kind: 'signIn',
    user,
    reason,
    after,
    ...(world === undefined ? {} : { world }),
  });

  type Expect = { dialog?: object | null; toast?: { text: string; error: boolean } | null; queued?: boolean };
  const rows: [string, string, string, unknown[], Expect][] = [
    ['session.select', 'sign_in', 'needsPassword', ['Alice'], { dialog: signInDialog('Alice', null, null, null), toast: null }],
    ['session.select', 'sign_in', 'loginRefused', ['Alice'], {
      dialog: signInDialog('Alice', `Production refused the saved password: ${REFUSED}. Enter it again.`, null),
      toast: null,
    }],
    ['session.select', 'sign_in', 'notReady', ['Alice'], { dialog: null, toast: { text: 'boom', error: true } }],
    ['session.select', 'sign_in', 'network', ['Alice'], { dialog: null, toast: { text: 'boom', error: true } }],
    ['session.signIn', 'sign_in', 'needsPassword', ['Alice', 'pw12', true], { toast: { text: 'boom', error: true } }],
    ['session.signIn', 'sign_in', 'loginRefused', ['Alice', 'pw12', true], { toast: { text: `Production: ${REFUSED}`, error: true } }],
    ['session.signIn', 'sign_in', 'notReady', ['Alice', 'pw12', true], { toast: { text: 'boom', error: true } }],
    ['session.signIn', 'sign_in', 'local', ['Alice', 'pw12', true], { toast: { text: 'boom', error: true } }],
    ['play.play', 'play', 'needsPassword', [], { dialog: signInDialog('bob', SESSION_ENDED, 'play', 'ix.drakensang.com'), toast: null }],
    ['play.play', 'play', 'loginRefused', [], { dialog: null, toast: { text: REFUSED, error: true } }],
    ['play.play', 'play', 'notReady', [], { dialog: null, toast: { text: 'boom', error: false }, queued: true }],
    ['play.play', 'play', 'network', [], { dialog: null, toast: { text: 'boom', error: true } }],
    ['play.playAs', 'play', 'needsPassword', ['Alice'], { dialog: signInDialog('Alice', SESSION_ENDED, 'play', 'ix.drakensang.com'), toast: null }],
    ['play.playAs', 'play', 'loginRefused', ['Alice'], { dialog: null, toast: { text: REFUSED, error: true } }],
    ['play.playAs', 'play', 'notReady', ['Alice'], { dialog: null, toast: { text: 'boom', error: true }, queued: false }],
    ['play.playAs', 'play', 'local', ['Alice'], { dialog: null, toast: { text: 'boom', error: true } }],
    ['play.restartClient', 'restart_client', 'needsPassword', [9], { dialog: signInDialog('Alice', SESSION_ENDED, 'play', 'x.drakensang.com'), toast: null }],
    ['play.restartClient', 'restart_client', 'loginRefused', [9], { dialog: null, toast: { text: REFUSED, error: true } }],
    ['play.restartClient', 'restart_client', 'notReady', [9], { dialog: null, toast: { text: 'boom', error: true } }],
    ['play.restartClient', 'restart_client', 'network', [9], { dialog: null, toast: { text: 'boom', error: true } }],
    ['play.stopClient', 'stop_client', 'needsPassword', [9], { dialog: null, toast: { text: 'boom', error: true } }],
    ['preparation.openFolder', 'open_content_folder', 'local', [], { dialog: null, toast: { text: 'boom', error: true } }],
    ['session.installUpdate', 'install_update', 'network', [], { dialog: null, toast: { text: 'boom', error: true } }],
    ['session.checkUpdate', 'check_update', 'network', [], { dialog: null, toast: null }],
    ['session.refreshAccounts', 'accounts', 'network', [], { dialog: null, toast: null }],
    ['session.measurePings', 'ping', 'network', [], { dialog: null, toast: null }],
  ];

  it('turns each kind of command error into a dialog, a queued play or a toast', async () => {
    const p = await page();
    await waitFor(() => mock.names(p), (n) => n.includes('accounts'));
    for (const [action, cmd, kind, args, want] of rows) {
      await assign(p, {
        'session.dialog': null,
        'toasts.list': [],
        'play.queued': false,
        'play.clients': [client],
        'session.selected': 'bob',
        'session.world': 'ix.drakensang.com',
      });
      await mock.set(p, cmd, err(kind, kind === 'loginRefused' ? REFUSED : 'boom'));
      await act(p, action, ...args);
      const label = `${action} answered ${kind}`;
      const state = await storeState(p, 'session.dialog', 'play.queued', 'session.busy', 'play.acting', 'play.starting');
      if ('dialog' in want) expect(state['session.dialog'], label).toEqual(want.dialog);
      if ('queued' in want) expect(state['play.queued'], label).toBe(want.queued);
      expect([state['session.busy'], state['play.acting'], state['play.starting']], label).toEqual([null, null, null]);
      const shown = await waitFor(() => toasts(p), (t) => t.length === (want.toast ? 1 : 0));
      expect(shown, label).toEqual(want.toast ? [want.toast] : []);
      await mockCall(p, 'restore', cmd);
    }
  });

  it('a queued play starts on the next prep that allows it, and a failed prep drops it', async () => {
    const p = await page({ fixtures: { play: err('notReady', 'the game files are still being prepared') } });
    await waitFor(() => mock.names(p), (n) => n.includes('accounts'));
    await act(p, 'play.play');
    expect(await toasts(p)).toEqual([{ text: 'the game files are still being prepared', error: false }]);
    await mock.set(p, 'play', { ok: null });
    const prep = (stage: string, canPlay: boolean) => ({ env: 'production', stage, mirror: null, error: null, canPlay });
    await mock.emit(p, 'prep', prep('required', false));
    expect(await mock.argsOf(p, 'play')).toHaveLength(1);
    await mock.emit(p, 'prep', prep('optional', true));
    await waitFor(() => mock.argsOf(p, 'play'), (a) => a.length === 2);

    await mock.set(p, 'play', err('notReady', 'not yet'));
    await act(p, 'play.play');
    await mock.emit(p, 'prep', prep('failed', false));
    await mock.emit(p, 'prep', prep('ready', true));
    expect(await mock.argsOf(p, 'play')).toHaveLength(3);
    expect(await storeState(p, 'play.queued')).toEqual({ 'play.queued': false });
  });
});

describe('the frame', () => {
  it('minimizes, closes and drags the window from the title bar', async () => {
    const p = await page();
    await p.clock.runFor(1100);
    await mock.clear(p);
    await p.getByRole('button', { name: 'Minimize' }).click();
    await p.getByRole('button', { name: 'Close' }).click();
    expect(await mock.windowOps(p)).toEqual(['minimize', 'close']);
    const strip = await p.locator('main [data-tovrin-drag-region]').boundingBox();
    await p.mouse.move(strip!.x + 100, strip!.y + 20);
    await p.mouse.down();
    await p.mouse.up();
    expect(await mock.windowOps(p)).toEqual(['minimize', 'close', 'startDragging']);
    await p.mouse.click(strip!.x + 100, strip!.y + 20, { button: 'right' });
    expect(await mock.windowOps(p)).toHaveLength(3);
  });

  it('names the window buttons in tooltips below them', async () => {
    const p = await page();
    await p.getByRole('button', { name: 'Minimize' }).hover();
    await p.clock.runFor(100);
    const tip = p.getByRole('tooltip');
    await expect(tip.textContent()).resolves.toBe('Minimize');
    const button = (await p.getByRole('button', { name: 'Minimize' }).boundingBox())!;
    const box = (await tip.boundingBox())!;
    expect(box.y).toBeGreaterThanOrEqual(button.y + button.height);
  });

  it('shows the version once the launcher told it, and nothing for an unbuilt settings view', async () => {
    const p = await page({ hold: ['bootstrap'] });
    await waitFor(() => mock.names(p), (n) => n.includes('bootstrap'));
    await assign(p, { 'preferences.view': 'settings' });
    expect(await p.locator('.version').count()).toBe(0);
    expect(await p.locator('[data-view="settings"]').innerHTML()).toBe('<!---->');
    await mock.release(p, 'bootstrap');
    await waitFor(() => p.locator('.version').count(), (n) => n === 1);
  });

  it('draws the frame with an empty view (screenshot for review)', async () => {
    const p = await page();
    await waitFor(() => mock.names(p), (n) => n.includes('accounts'));
    await p.evaluate(() => document.fonts.ready);
    await p.screenshot({ path: `${SHOTS}/frame-empty.png` });
    await mock.emit(p, 'notice', { error: true, text: '3 files failed; the game fetches them itself' });
    await mock.emit(p, 'notice', { error: false, text: 'A content update is out; fetching it' });
    await p.getByRole('button', { name: 'Close' }).hover();
    await p.clock.runFor(120);
    await p.screenshot({ path: `${SHOTS}/frame-toasts-tooltip.png` });
  });
});

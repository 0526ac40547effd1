import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import '../support/mock-ipc.js';
import type { MockControl, Spec } from '../support/mock-ipc';
import { toResult, type Prep, type WorldRow } from '../../../src/lib/bindings';
import { normalizeRejection } from '../../../src/lib/ipc';
import { SIDEBAR_KEY } from '../../../src/lib/stores/preferences.svelte';
import { SESSION_ENDED } from '../../../src/lib/stores/session.svelte';
import { UiStore } from '../../../src/lib/stores/ui.svelte';
import { START } from '../support/start';

let mock: MockControl;

const prep = (stage: Prep['stage'], canPlay = false, error: string | null = null): Prep => ({
  env: 'production',
  stage,
  mirror: null,
  error,
  canPlay,
});

const worlds: [WorldRow, WorldRow, WorldRow] = [
  { host: 'a.example', name: 'Alpha', region: 'Europe', group: 'PVE', active: false, visited: true },
  { host: 'b.example', name: 'Beta', region: 'Europe', group: 'PVE', active: true, visited: true },
  { host: 'c.example', name: 'Gamma', region: 'America', group: 'PVP', active: false, visited: false },
];

const err = (kind: string, message: string): Spec => ({ error: { kind, message } });

function install(fixtures: Record<string, Spec> = {}) {
  mock = globalThis.tovrinMockIpc.install(globalThis, { fixtures });
}

/** A store that has started and opened "bob" (the last account of the fixture). */
async function started(fixtures: Record<string, Spec> = {}) {
  install(fixtures);
  const ui = new UiStore();
  await ui.start();
  mock.clear();
  return ui;
}

beforeEach(() => {
  localStorage.clear();
  install();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('start-up', () => {
  it('subscribes to the four events, then bootstraps, checks for an update, lists clients and game settings, and opens the last account', async () => {
    const ui = new UiStore();
    await ui.start();
    expect(mock.log.map((e) => `${e.type}:${e.name}`)).toEqual(START);
    expect(mock.callsOf('sign_in').map((c) => c.args)).toEqual([{ user: 'bob', password: null, remember: false }]);
    expect(ui.session.version).toBe('0.1.6');
    expect(ui.preferences.settings?.env).toBe('production');
    expect(ui.session.selected).toBe('bob');
    expect(ui.session.world).toBe('ix.drakensang.com');
    expect(ui.session.busy).toBeNull();
  });

  it('does not wait for the update check', async () => {
    mock.hold('check_update');
    const ui = new UiStore();
    await ui.start();
    expect(mock.names()).toContain('sign_in');
    expect(ui.session.update).toBeNull();
    mock.release('check_update', { ok: '0.2.0' });
    await vi.waitFor(() => expect(ui.session.update).toBe('0.2.0'));
  });

  const boot = (profiles: object, accounts: object[]) => {
    const fixture = globalThis.tovrinMockIpc.defaultFixtures().bootstrap as { ok: any };
    fixture.ok.settings.profiles = profiles;
    fixture.ok.accounts = accounts;
    return fixture as Spec;
  };
  const acct = (user: string, env: string) => ({ user, env, accountId: null, remembered: true, online: false });

  it.each([
    ['no account at all opens nothing', {}, [], null, []],
    [
      'the first account of the current environment without a last account',
      { production: { accounts: ['x', 'y'] } },
      [acct('x', 'production'), acct('y', 'production')],
      'x',
      [],
    ],
    [
      'the first account of any environment, after switching to it',
      { stablebuild: { accounts: ['t'] } },
      [acct('t', 'stablebuild')],
      't',
      ['stablebuild'],
    ],
  ])('%s', async (_name, profiles, accounts, opened, switched) => {
    install({ bootstrap: boot(profiles, accounts) });
    const ui = new UiStore();
    await ui.start();
    expect(ui.session.selected).toBe(opened);
    expect(mock.callsOf('sign_in').map((c) => c.args.user)).toEqual(opened ? [opened] : []);
    expect(mock.callsOf('save_settings').map((c) => (c.args.settings as { env: string }).env)).toEqual(switched);
  });

  it.each([
    [{ official: true, here: false, offered: false }, true],
    [{ official: true, here: true, offered: false }, false],
    [{ official: true, here: false, offered: true }, false],
    [{ official: false, here: false, offered: false }, false],
  ])('game settings %o offer the import: %s', async (state, opens) => {
    install({ game_settings: { ok: state } });
    const ui = new UiStore();
    await ui.start();
    expect(mock.callsOf('game_settings')).toHaveLength(1);
    expect(ui.session.dialog).toEqual(opens ? { kind: 'import' } : null);
  });

  it('the import offer does not replace an open dialog', async () => {
    install({ game_settings: { ok: { official: true, here: false, offered: false } } });
    const ui = new UiStore();
    ui.session.addAccount();
    await ui.preferences.offerImport();
    expect(ui.session.dialog?.kind).toBe('signIn');
  });

  it('a bootstrap error ends the start-up after its toast', async () => {
    install({ bootstrap: err('local', 'settings are broken') });
    const ui = new UiStore();
    await ui.start();
    expect(mock.names()).toEqual(['bootstrap']);
    expect(ui.toasts.list.map((t) => [t.text, t.error])).toEqual([['settings are broken', true]]);
    expect(ui.preferences.settings).toBeNull();
  });

  it('a rejection of an unwrapped command ends the start-up with the error', async () => {
    install({ clients: { throw: 'bridge went away' } });
    const ui = new UiStore();
    await expect(ui.start()).rejects.toThrow('bridge went away');
    expect(ui.preferences.settings).not.toBeNull();
  });

  it('the watchdog speaks only while the settings are unknown after 5 s', async () => {
    vi.useFakeTimers();
    mock.hold('bootstrap');
    const ui = new UiStore();
    const run = ui.start();
    await vi.advanceTimersByTimeAsync(4999);
    expect(ui.toasts.list).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(ui.toasts.list.map((t) => t.text)).toEqual(["The launcher's backend is not answering"]);
    mock.release('bootstrap');
    await run;
    expect(ui.session.selected).toBe('bob');

    install();
    const quick = new UiStore();
    await quick.start();
    await vi.advanceTimersByTimeAsync(6000);
    expect(quick.toasts.list).toEqual([]);
  });

  it('events update the store; a prep received before bootstrap is replaced by its answer', async () => {
    mock.hold('bootstrap');
    const ui = new UiStore();
    const run = ui.start();
    await vi.waitFor(() => expect(mock.pendingCount('bootstrap')).toBe(1));
    mock.emit('prep', prep('ready', true));
    expect(ui.preparation.prep?.stage).toBe('ready');
    mock.release('bootstrap');
    await run;
    expect(ui.preparation.prep?.stage).toBe('connecting');

    const clients = [{ pid: 4, user: 'BOB', world: 'x', worldName: 'X', env: 'production', started: 1 }];
    mock.emit('clients', clients);
    expect(ui.play.clients).toEqual(clients);
    expect(ui.play.running?.pid).toBe(4);
    mock.emit('notice', { error: true, text: '3 files failed; the game fetches them itself' });
    expect(ui.toasts.list.at(-1)).toMatchObject({ error: true, text: '3 files failed; the game fetches them itself' });
  });
});

describe('derived values', () => {
  it('percent follows the stage and counters', () => {
    const ui = new UiStore();
    const progress = (kibDone: number, kibTotal: number, filesDone = 0, filesTotal = 0) => ({
      kibDone, kibTotal, filesDone, filesTotal, linked: 0, failed: 0, kibPerSec: 0,
    });
    expect(ui.preparation.percent).toBeNull();
    ui.preparation.onPrep(prep('ready', true));
    expect(ui.preparation.percent).toBe(100);
    ui.preparation.onPrep(prep('required'));
    ui.preparation.progress = progress(1, 2);
    ui.preparation.onPrep(prep('installing'));
    expect(ui.preparation.progress).toBeNull();
    expect(ui.preparation.percent).toBeNull();
    ui.preparation.onPrep(prep('required'));
    expect(ui.preparation.percent).toBeNull();
    ui.preparation.progress = progress(50, 200);
    expect(ui.preparation.percent).toBe(25);
    ui.preparation.progress = progress(300, 200);
    expect(ui.preparation.percent).toBe(100);
    ui.preparation.progress = progress(0, 0, 3, 4);
    expect(ui.preparation.percent).toBe(75);
    // The file counters may pass their total as the kib counters may: the share stops at 100.
    ui.preparation.progress = progress(0, 0, 5, 4);
    expect(ui.preparation.percent).toBe(100);
    ui.preparation.progress = progress(0, 0, 0, 0);
    expect(ui.preparation.percent).toBeNull();
  });

  it('eta needs a download in progress, a speed and something left', () => {
    const ui = new UiStore();
    const p = (kibDone: number, kibTotal: number, kibPerSec: number) => ({
      kibDone, kibTotal, filesDone: 0, filesTotal: 0, linked: 0, failed: 0, kibPerSec,
    });
    ui.preparation.onPrep(prep('optional', true));
    ui.preparation.progress = p(100, 1100, 50);
    expect(ui.preparation.downloading).toBe(true);
    expect(ui.preparation.eta).toBe(20);
    ui.preparation.progress = p(100, 1100, 0);
    expect(ui.preparation.eta).toBeNull();
    ui.preparation.progress = p(1100, 1100, 50);
    expect(ui.preparation.eta).toBeNull();
    ui.preparation.progress = p(100, 1100, 50);
    ui.preparation.onPrep(prep('paused', true));
    expect(ui.preparation.downloading).toBe(false);
    expect(ui.preparation.eta).toBeNull();
  });

  it('current and running follow the chosen world and the open account of this environment', async () => {
    const ui = await started();
    expect(ui.session.current?.name).toBe('Duria');
    ui.session.world = 'nowhere';
    expect(ui.session.current).toBeNull();
    ui.play.clients = [
      { pid: 1, user: 'bob', world: 'w', worldName: 'W', env: 'stablebuild', started: 0 },
      { pid: 2, user: 'Bob', world: 'w', worldName: 'W', env: 'production', started: 0 },
    ];
    expect(ui.play.running?.pid).toBe(2);
  });
});

describe('error rules', () => {
  type Row = [keyof typeof command, string, (ui: UiStore) => Promise<unknown>, (ui: UiStore) => void];
  const toastOf = (ui: UiStore) => ui.toasts.list.map((t) => [t.text, t.error]);

  const rows: Row[] = [
    ['select', 'needsPassword', (ui) => ui.session.select('Alice'), (ui) =>
      expect(ui.session.dialog).toEqual({ kind: 'signIn', user: 'Alice', reason: null, after: null, world: null })],
    ['select', 'loginRefused', (ui) => ui.session.select('Alice'), (ui) =>
      expect(ui.session.dialog).toEqual({
        kind: 'signIn',
        user: 'Alice',
        reason: 'Production refused the saved password: wrong username or password. Enter it again.',
        after: null,
      })],
    ['select', 'notReady', (ui) => ui.session.select('Alice'), (ui) => expect(toastOf(ui)).toEqual([['boom', true]])],
    ['select', 'network', (ui) => ui.session.select('Alice'), (ui) => expect(toastOf(ui)).toEqual([['boom', true]])],
    ['signIn', 'needsPassword', (ui) => ui.session.signIn('Alice', 'pass', true), (ui) =>
      expect(toastOf(ui)).toEqual([['boom', true]])],
    ['signIn', 'loginRefused', (ui) => ui.session.signIn('Alice', 'pass', true), (ui) =>
      expect(toastOf(ui)).toEqual([['Production: wrong username or password', true]])],
    ['signIn', 'local', (ui) => ui.session.signIn('Alice', 'pass', true), (ui) => expect(toastOf(ui)).toEqual([['boom', true]])],
    ['play', 'needsPassword', (ui) => ui.play.play(), (ui) =>
      expect(ui.session.dialog).toEqual({ kind: 'signIn', user: 'bob', reason: SESSION_ENDED, after: 'play', world: 'ix.drakensang.com' })],
    ['play', 'loginRefused', (ui) => ui.play.play(), (ui) =>
      expect(toastOf(ui)).toEqual([['wrong username or password', true]])],
    ['play', 'notReady', (ui) => ui.play.play(), (ui) => {
      expect(toastOf(ui)).toEqual([['boom', false]]);
      expect(ui.play.queued).toBe(true);
    }],
    ['play', 'network', (ui) => ui.play.play(), (ui) => expect(toastOf(ui)).toEqual([['boom', true]])],
    ['playAs', 'needsPassword', (ui) => ui.play.playAs('Alice'), (ui) =>
      expect(ui.session.dialog).toEqual({ kind: 'signIn', user: 'Alice', reason: SESSION_ENDED, after: 'play', world: 'ix.drakensang.com' })],
    ['playAs', 'notReady', (ui) => ui.play.playAs('Alice'), (ui) => {
      expect(toastOf(ui)).toEqual([['boom', true]]);
      expect(ui.play.queued).toBe(false);
    }],
    ['playAs', 'local', (ui) => ui.play.playAs('Alice'), (ui) => expect(toastOf(ui)).toEqual([['boom', true]])],
    ['restartClient', 'needsPassword', (ui) => ui.play.restartClient(9), (ui) =>
      expect(ui.session.dialog).toEqual({ kind: 'signIn', user: 'Alice', reason: SESSION_ENDED, after: 'play', world: 'x.drakensang.com' })],
    ['restartClient', 'notReady', (ui) => ui.play.restartClient(9), (ui) => expect(toastOf(ui)).toEqual([['boom', true]])],
    ['restartClient', 'loginRefused', (ui) => ui.play.restartClient(9), (ui) =>
      expect(toastOf(ui)).toEqual([['wrong username or password', true]])],
    ['stopClient', 'local', (ui) => ui.play.stopClient(9), (ui) => expect(toastOf(ui)).toEqual([['boom', true]])],
    ['openFolder', 'local', (ui) => ui.preparation.openFolder(), (ui) => expect(toastOf(ui)).toEqual([['boom', true]])],
    ['save', 'local', (ui) => ui.preferences.save({ ...ui.preferences.settings!, lang: 'de' }), (ui) => {
      expect(toastOf(ui)).toEqual([['boom', true]]);
      expect(ui.preferences.settings?.lang).toBe('en');
    }],
    ['importOfficial', 'local', (ui) => ui.preferences.importOfficial(), (ui) => expect(toastOf(ui)).toEqual([['boom', true]])],
    ['importSettingsFile', 'local', (ui) => ui.preferences.importSettingsFile(), (ui) => expect(toastOf(ui)).toEqual([['boom', true]])],
    ['exportSettingsFile', 'local', (ui) => ui.preferences.exportSettingsFile(), (ui) => expect(toastOf(ui)).toEqual([['boom', true]])],
    ['installUpdate', 'network', (ui) => ui.session.installUpdate(), (ui) => expect(toastOf(ui)).toEqual([['boom', true]])],
    ['checkUpdate', 'network', (ui) => ui.session.checkUpdate(), (ui) => expect(toastOf(ui)).toEqual([])],
    ['refreshAccounts', 'network', (ui) => ui.session.refreshAccounts(), (ui) => expect(toastOf(ui)).toEqual([])],
    ['measurePings', 'network', (ui) => ui.session.measurePings(), (ui) => expect(toastOf(ui)).toEqual([])],
  ];

  const command = {
    select: 'sign_in', signIn: 'sign_in', play: 'play', playAs: 'play', restartClient: 'restart_client',
    stopClient: 'stop_client', openFolder: 'open_content_folder', save: 'save_settings',
    importOfficial: 'import_official_settings', importSettingsFile: 'import_settings_file',
    exportSettingsFile: 'export_settings_file', installUpdate: 'install_update', checkUpdate: 'check_update',
    refreshAccounts: 'accounts', measurePings: 'ping',
  } as const satisfies Record<string, string>;

  it.each(rows)('%s answered %s', async (action, kind, run, check) => {
    const ui = await started();
    ui.play.clients = [{ pid: 9, user: 'Alice', world: 'x.drakensang.com', worldName: 'Fenrir', env: 'production', started: 0 }];
    ui.toasts.list = [];
    const message = kind === 'loginRefused' ? 'wrong username or password' : 'boom';
    mock.set(command[action], err(kind, message));
    await run(ui);
    check(ui);
    expect(ui.session.busy).toBeNull();
    expect(ui.play.acting).toBeNull();
    expect(ui.play.starting).toBeNull();
  });

  it('a plain-string refusal by the host is a readable error toast', async () => {
    const ui = await started();
    ui.toasts.list = [];
    mock.set('open_content_folder', { reject: 'command open_content_folder not allowed' });
    mock.set('focus_client', { reject: 'invalid args `pid` for command `focus_client`' });
    await ui.preparation.openFolder();
    await ui.play.focusClient(3);
    expect(ui.toasts.list.map((t) => t.text)).toEqual([
      'command open_content_folder not allowed',
      'invalid args `pid` for command `focus_client`',
    ]);
  });

  it('normalizes every rejection into something with a message', async () => {
    const e = new Error('x');
    expect(normalizeRejection(e)).toBe(e);
    expect(normalizeRejection('nope')).toEqual({ kind: 'local', message: 'nope' });
    expect(normalizeRejection({ kind: 'network', message: 'down' })).toEqual({ kind: 'network', message: 'down' });
    expect(normalizeRejection({ kind: 'weird', message: 'm' })).toEqual({ kind: 'local', message: 'm' });
    expect(normalizeRejection(undefined)).toEqual({ kind: 'local', message: 'the launcher refused the request' });
    expect(normalizeRejection({ code: 3 })).toEqual({ kind: 'local', message: '{"code":3}' });
    await expect(toResult(Promise.reject(e))).rejects.toBe(e);
    await expect(toResult(Promise.reject({ kind: 'local', message: 'm' }))).resolves.toEqual({
      status: 'error',
      error: { kind: 'local', message: 'm' },
    });
  });
});

describe('playing', () => {
  it('a play answered notReady starts on the next prep that allows it, without another click', async () => {
    const ui = await started({ play: err('notReady', 'the game files are still being prepared') });
    await ui.play.play();
    expect(ui.play.queued).toBe(true);
    mock.set('play', { ok: null });
    mock.emit('prep', prep('required'));
    expect(mock.callsOf('play')).toHaveLength(1);
    mock.emit('prep', prep('optional', true));
    expect(ui.play.queued).toBe(false);
    await vi.waitFor(() => expect(mock.callsOf('play')).toHaveLength(2));
    expect(mock.callsOf('play').at(1)?.args).toEqual({ user: 'bob', world: 'ix.drakensang.com' });
  });

  it('a failed preparation drops a queued play', async () => {
    const ui = await started({ play: err('notReady', 'not yet') });
    await ui.play.play();
    mock.emit('prep', prep('failed', false, 'no content mirror is usable'));
    expect(ui.play.queued).toBe(false);
    mock.emit('prep', prep('ready', true));
    expect(mock.callsOf('play')).toHaveLength(1);
  });

  it('play does nothing without an account, a world, or while busy', async () => {
    const ui = await started();
    mock.hold('play');
    const first = ui.play.play();
    expect(ui.session.busy).toBe('play');
    await ui.play.play();
    expect(mock.callsOf('play')).toHaveLength(1);
    mock.release('play');
    await first;
    ui.session.world = null;
    await ui.play.play();
    expect(mock.callsOf('play')).toHaveLength(1);
  });

  it('after a forced sign-in the game starts with the chosen account and world', async () => {
    const ui = await started({ play: err('needsPassword', 'bob') });
    ui.session.world = 'x.drakensang.com'; // not the last world, which the new world list would pick
    await ui.play.play();
    mock.set('play', { ok: null });
    const ok = await ui.session.signIn('bob', 'secret', true);
    expect(ok).toBe(true);
    expect(ui.session.dialog).toBeNull();
    expect(mock.callsOf('play').map((c) => c.args)).toEqual([
      { user: 'bob', world: 'x.drakensang.com' },
      { user: 'bob', world: 'x.drakensang.com' },
    ]);
  });

  it('after a forced sign-in a world the new world list lacks is not used: the list picks the world', async () => {
    const ui = await started({ play: err('needsPassword', 'bob') });
    ui.session.world = 'gone.drakensang.com';
    await ui.play.play();
    expect(ui.session.dialog).toMatchObject({ after: 'play', world: 'gone.drakensang.com' });
    mock.set('play', { ok: null });
    expect(await ui.session.signIn('bob', 'secret', true)).toBe(true);
    // The world list of the fixture has the profile's last world, so that is the one chosen.
    expect(ui.session.world).toBe('ix.drakensang.com');
    expect(mock.callsOf('play').map((c) => c.args.world)).toEqual(['gone.drakensang.com', 'ix.drakensang.com']);
  });

  it('a quick play that needs a password signs that account in and plays it on the chosen world', async () => {
    const ui = await started();
    mock.set('play', err('needsPassword', 'Alice'));
    ui.session.world = 'viii.drakensang.com';
    await ui.play.playAs('Alice');
    mock.set('play', { ok: null });
    await ui.session.signIn('Alice', 'secret', false);
    expect(ui.session.selected).toBe('Alice');
    expect(mock.callsOf('play').at(-1)?.args).toEqual({ user: 'Alice', world: 'viii.drakensang.com' });
  });

  it('quick play is single while one is starting', async () => {
    const ui = await started();
    mock.hold('play');
    const first = ui.play.playAs('Alice');
    expect(ui.play.starting).toBe('Alice');
    await ui.play.playAs('bob');
    mock.release('play');
    await first;
    expect(mock.callsOf('play').map((c) => c.args.user)).toEqual(['Alice']);
    expect(ui.play.starting).toBeNull();
  });

  it('switching worlds stops the running game first, and stops there when that fails', async () => {
    const ui = await started();
    ui.play.clients = [{ pid: 5, user: 'bob', world: 'viii.drakensang.com', worldName: 'D', env: 'production', started: 0 }];
    mock.set('stop_client', err('local', 'that game is no longer running'));
    await ui.play.switchWorld();
    expect(mock.names()).toEqual(['stop_client']);
    expect(ui.toasts.list.at(-1)?.text).toBe('that game is no longer running');
    mock.set('stop_client', { ok: null });
    await ui.play.switchWorld();
    expect(mock.names()).toEqual(['stop_client', 'stop_client', 'play']);
  });

  it('stop and restart mark the client while they run', async () => {
    const ui = await started();
    mock.hold('stop_client');
    const stop = ui.play.stopClient(5);
    expect(ui.play.acting).toBe(5);
    mock.release('stop_client');
    expect(await stop).toBe(true);
    expect(ui.play.acting).toBeNull();
  });

  it('focusing a game without a window tells so', async () => {
    const ui = await started({ focus_client: { ok: false } });
    await ui.play.focusClient(3);
    expect(ui.toasts.list.map((t) => [t.text, t.error])).toEqual([['The game window is not open yet', true]]);
  });
});

describe('accounts', () => {
  it('showWorlds picks the last world, else the active one, else the first', async () => {
    const ui = await started();
    ui.session.showWorlds([...worlds, { ...worlds[0], host: 'ix.drakensang.com' }]);
    expect(ui.session.world).toBe('ix.drakensang.com');
    ui.session.showWorlds(worlds);
    expect(ui.session.world).toBe('b.example');
    ui.session.showWorlds(worlds.map((w) => ({ ...w, active: false })));
    expect(ui.session.world).toBe('a.example');
    ui.session.showWorlds([]);
    expect(ui.session.world).toBeNull();
  });

  it('select switches the environment first, and a failed switch signs in where it is', async () => {
    const ui = await started();
    await ui.session.select('tester', 'stablebuild');
    expect(mock.names()).toEqual(['save_settings', 'accounts', 'sign_in', 'accounts']);
    expect(ui.preferences.settings?.env).toBe('stablebuild');
    expect(ui.session.selected).toBe('tester');

    mock.clear();
    mock.set('save_settings', err('local', 'disk full'));
    await ui.session.select('bob', 'production');
    expect(ui.preferences.settings?.env).toBe('stablebuild');
    expect(mock.callsOf('sign_in').map((c) => c.args.user)).toEqual(['bob']);
  });

  it('a save that changes the environment clears the open account', async () => {
    const ui = await started();
    const saved = await ui.preferences.save({ ...ui.preferences.settings!, env: 'bigfeature' });
    expect(saved?.env).toBe('bigfeature');
    expect([ui.session.selected, ui.session.world, ui.session.worlds]).toEqual([null, null, []]);
    expect(mock.names()).toEqual(['save_settings', 'accounts']);
  });

  it('save answers the record the launcher stored', async () => {
    const ui = await started({ save_settings: (args: any) => ({ ok: { ...args.settings, parallel: 32 } }) } as never);
    const saved = await ui.preferences.save({ ...ui.preferences.settings!, parallel: 40 });
    expect(saved?.parallel).toBe(32);
    expect(ui.preferences.settings?.parallel).toBe(32);
    expect(ui.session.selected).toBe('bob');
  });

  it('signIn closes the dialog on success and keeps it on failure', async () => {
    const ui = await started();
    ui.session.addAccount();
    mock.set('sign_in', err('loginRefused', 'wrong username or password'));
    expect(await ui.session.signIn('carol', 'pw12', true)).toBe(false);
    expect(ui.session.dialog?.kind).toBe('signIn');
    mock.set('sign_in', { ok: worlds });
    expect(await ui.session.signIn('carol', 'pw12', true, 'stablebuild')).toBe(true);
    expect(ui.session.dialog).toBeNull();
    expect(ui.session.selected).toBe('carol');
    expect(ui.preferences.settings?.env).toBe('stablebuild');
    expect(mock.callsOf('sign_in').at(-1)?.args).toEqual({ user: 'carol', password: 'pw12', remember: true });
  });

  it('signOut and remove of the open account empty its world list', async () => {
    const ui = await started();
    await ui.session.signOut('bob');
    expect(mock.callsOf('sign_out').map((c) => c.args)).toEqual([{ env: 'production', user: 'bob' }]);
    expect(ui.session.worlds).toEqual([]);
    expect(ui.session.selected).toBe('bob');
    await ui.session.remove('bob', 'production');
    expect(ui.session.selected).toBeNull();
    expect(ui.session.accounts.map((a) => a.user)).toEqual(['Alice', 'tester']);
  });

  it('pings merge into the map by host', async () => {
    const ui = await started();
    ui.session.pings = { 'old.example': { host: 'old.example', ms: 5, exact: true } };
    await ui.session.measurePings();
    expect(mock.callsOf('ping').map((c) => c.args)).toEqual([{ hosts: ['viii.drakensang.com', 'ix.drakensang.com', 'x.drakensang.com'] }]);
    expect(Object.keys(ui.session.pings)).toEqual(['old.example', 'viii.drakensang.com', 'ix.drakensang.com', 'x.drakensang.com']);
    ui.session.worlds = [];
    mock.clear();
    await ui.session.measurePings();
    expect(mock.names()).toEqual([]);
  });
});

describe('small actions', () => {
  it('toasts expire 4200 ms after each was shown', async () => {
    vi.useFakeTimers();
    const ui = new UiStore();
    ui.toasts.show('one');
    await vi.advanceTimersByTimeAsync(1000);
    ui.toasts.show('two', true);
    expect(ui.toasts.list.map((t) => t.id)).toEqual([1, 2]);
    await vi.advanceTimersByTimeAsync(3200);
    expect(ui.toasts.list.map((t) => t.text)).toEqual(['two']);
    await vi.advanceTimersByTimeAsync(1000);
    expect(ui.toasts.list).toEqual([]);
  });

  it('import texts name what came along', async () => {
    const cases: [object, string][] = [
      [{ settings: true, characters: 0 }, 'Imported settings'],
      [{ settings: true, characters: 1 }, 'Imported settings and 1 character layout'],
      [{ settings: false, characters: 3 }, 'Imported 3 character layouts'],
    ];
    for (const [answer, text] of cases) {
      const ui = await started({ import_official_settings: { ok: answer } });
      await ui.preferences.importOfficial();
      expect(ui.toasts.list.map((t) => [t.text, t.error])).toEqual([[text, false]]);
    }
    const ui = await started({ import_settings_file: { ok: false }, export_settings_file: { ok: true } });
    await ui.preferences.importSettingsFile();
    await ui.preferences.exportSettingsFile();
    expect(ui.toasts.list.map((t) => t.text)).toEqual(['Saved the game settings']);
  });

  it('declining the import closes the dialog and tells the launcher', async () => {
    const ui = await started();
    ui.session.dialog = { kind: 'import' };
    await ui.preferences.declineImport();
    expect(ui.session.dialog).toBeNull();
    expect(mock.names()).toEqual(['dismiss_settings_import']);
  });

  it('the download toggle resumes a paused or failed preparation and pauses otherwise', async () => {
    const ui = await started();
    for (const [stage, cmd] of [['paused', 'resume'], ['failed', 'resume'], ['required', 'pause'], ['ready', 'pause']] as const) {
      mock.clear();
      ui.preparation.onPrep(prep(stage));
      await ui.preparation.toggleDownload();
      expect(mock.names()).toEqual([cmd]);
    }
  });

  it('install update runs once at a time', async () => {
    const ui = await started();
    mock.hold('install_update');
    const first = ui.session.installUpdate();
    expect(ui.session.updating).toBe(true);
    await ui.session.installUpdate();
    mock.release('install_update');
    await first;
    expect(mock.callsOf('install_update')).toHaveLength(1);
    expect(ui.session.updating).toBe(false);
  });

  it('the sidebar state lives in local storage', () => {
    localStorage.setItem(SIDEBAR_KEY, '1');
    const ui = new UiStore();
    expect(ui.preferences.collapsed).toBe(true);
    ui.preferences.toggleSidebar();
    expect(localStorage.getItem(SIDEBAR_KEY)).toBe('0');
    localStorage.setItem(SIDEBAR_KEY, 'yes');
    expect(new UiStore().preferences.collapsed).toBe(false);
  });
});

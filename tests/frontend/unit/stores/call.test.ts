// How every action turns each kind of command error into a dialog, a queued play or a toast.
import { describe, expect, it } from 'vitest';
import { toResult } from '../../../../src/lib/bindings';
import { normalizeRejection } from '../../../../src/lib/ipc';
import { SESSION_ENDED } from '../../../../src/lib/stores/session.svelte';
import { UiStore } from '../../../../src/lib/stores/ui.svelte';
import { err, freshPage, mock, started } from './support';

freshPage();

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

// The start-up sequence: subscriptions, bootstrap, the import offer, the first account and the watchdog.
import { describe, expect, it, vi } from 'vitest';
import { UiStore } from '../../../../src/lib/stores/ui.svelte';
import { START } from '../../support/start';
import type { Spec } from '../../support/mock-ipc';
import { err, freshPage, install, mock, prep } from './support';

freshPage();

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

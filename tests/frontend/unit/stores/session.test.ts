// The accounts: opening, signing in and out, removing, the world choice, pings and the launcher update.
import { describe, expect, it } from 'vitest';
import { err, freshPage, mock, started, worlds } from './support';

freshPage();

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

});

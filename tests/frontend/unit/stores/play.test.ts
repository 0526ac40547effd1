// Playing: queued plays, forced sign-ins, quick play, switching worlds, stopping and focusing games.
import { describe, expect, it, vi } from 'vitest';
import { err, freshPage, mock, prep, started } from './support';

freshPage();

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

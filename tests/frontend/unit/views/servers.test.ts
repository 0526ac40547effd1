// The servers view's screens, welcome texts, groups, ping texts and world history.
import { describe, expect, it } from 'vitest';
import type { Account, Environment, WorldRow } from '../../../../src/lib/bindings';
import {
  groupWorlds,
  isPvp,
  pingView,
  screenOf,
  welcomeText,
  worldStatus,
} from '../../../../src/lib/views/servers/servers';

const row = (host: string, group: string, over: Partial<WorldRow> = {}): WorldRow => ({
  host,
  name: host.toUpperCase(),
  region: 'Europe',
  group,
  active: false,
  visited: false,
  ...over,
});

describe('the servers view', () => {
  it('picks its screen: welcome, signing in, signed out, worlds', () => {
    const worlds = [row('a', 'A')];
    expect(screenOf(null, 'signIn', worlds)).toBe('welcome');
    expect(screenOf('bob', 'signIn', [])).toBe('signingIn');
    expect(screenOf('bob', 'play', [])).toBe('signedOut');
    expect(screenOf('bob', null, [])).toBe('signedOut');
    expect(screenOf('bob', 'signIn', worlds)).toBe('worlds');
  });

  const saved: Account = { user: 'bob', env: 'stablebuild', accountId: null, remembered: true, online: false };
  it.each([
    ['some account saved', [saved], 'splitdings', 'Pick an account', 'Choose an account from the menu at the bottom left.'],
    ['none saved on production', [], 'production', 'Welcome to tovrin', 'Add your Drakensang Online account. The game is already downloading.'],
    ['none saved, settings unknown', [], null, 'Welcome to tovrin', 'Add your Drakensang Online account. The game is already downloading.'],
    [
      'none saved on a test environment',
      [],
      'stablebuild',
      'No Stablebuild account yet',
      'Test servers have accounts of their own. Add the one you play Stablebuild with.',
    ],
  ] as [string, Account[], Environment | null, string, string][])('welcome: %s', (_n, accounts, env, title, text) => {
    expect(welcomeText(accounts, env)).toEqual({ title, text });
  });

  it('cuts the list into groups of neighbours; a group that comes back starts anew', () => {
    const groups = groupWorlds([row('a', 'A'), row('b', 'A'), row('c', 'B'), row('d', 'A')]);
    expect(groups.map((g) => [g.name, g.rows.map((r) => r.host)])).toEqual([
      ['A', ['a', 'b']],
      ['B', ['c']],
      ['A', ['d']],
    ]);
    expect(groupWorlds([])).toEqual([]);
  });

  it.each([
    ['no measurement', undefined, '--', 'Not measured yet', 'dim'],
    ['no time', { host: 'h', ms: null, exact: true }, '--', 'Not measured yet', 'dim'],
    ['79 ms', { host: 'h', ms: 79, exact: true }, '79 ms', 'Round trip to the game server', 'success'],
    ['80 ms', { host: 'h', ms: 80, exact: true }, '80 ms', 'Round trip to the game server', 'warning'],
    ['159 ms', { host: 'h', ms: 159, exact: true }, '159 ms', 'Round trip to the game server', 'warning'],
    ['160 ms', { host: 'h', ms: 160, exact: true }, '160 ms', 'Round trip to the game server', 'danger'],
    ['an estimate', { host: 'h', ms: 120, exact: false }, '~120 ms', "Estimated from the server's region; exact after you play here once", 'warning'],
    ['an instant round trip', { host: 'h', ms: 0, exact: true }, '0 ms', 'Round trip to the game server', 'success'],
  ] as const)('ping: %s', (_n, ping, text, tip, tone) => {
    expect(pingView(ping)).toEqual({ text, tip, tone });
  });

  it('tells a world history and the player-versus-player groups in any letter case', () => {
    expect(worldStatus(row('a', 'A', { active: true, visited: true })).text).toBe('Your current server');
    expect(worldStatus(row('a', 'A', { visited: true })).text).toBe('You have played here');
    expect(worldStatus(row('a', 'A')).text).toBe('New to this account');
    expect([isPvp('Europe PvP'), isPvp('pvp'), isPvp('PVE'), isPvp(undefined)]).toEqual([true, true, false, false]);
  });
});

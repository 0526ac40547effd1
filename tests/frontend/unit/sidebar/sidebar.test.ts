// The sidebar's quick-play list and tips and the account menu's names.
import { describe, expect, it } from 'vitest';
import type { Account, Client } from '../../../../src/lib/bindings';
import {
  accountSubtitle,
  currentAccount,
  quickPlayAccounts,
  quickPlayBlock,
  quickPlayTip,
} from '../../../../src/lib/sidebar/sidebar';

const acct = (user: string, env: Account['env'] = 'production', over: Partial<Account> = {}): Account => ({
  user,
  env,
  accountId: null,
  remembered: true,
  online: false,
  ...over,
});
const client = (user: string, env: Client['env'] = 'production'): Client => ({
  pid: 1,
  user,
  world: 'w',
  worldName: 'W',
  env,
  started: 0,
});

describe('the sidebar', () => {
  it('offers quick play for the current environment accounts without a game there', () => {
    const accounts = [acct('Alice'), acct('bob'), acct('tester', 'stablebuild'), acct('carol')];
    const names = (clients: Client[]) => quickPlayAccounts(accounts, clients, 'production').map((a) => a.user);
    expect(names([])).toEqual(['Alice', 'bob', 'carol']);
    expect(names([client('ALICE'), client('carol', 'stablebuild')])).toEqual(['bob', 'carol']);
    expect(quickPlayAccounts(accounts, [], null)).toEqual([]);
  });

  it('says why quick play waits, else what it does', () => {
    expect(quickPlayBlock(null, true)).toBe('Pick a server first');
    expect(quickPlayBlock('w', false)).toBe('The game files are still preparing');
    expect(quickPlayBlock('w', true)).toBeNull();
    expect(quickPlayTip('bob', 'Pick a server first', 'Duria')).toBe('Pick a server first');
    expect(quickPlayTip('bob', null, 'Duria')).toBe('Play bob on Duria');
    expect(quickPlayTip('bob', null, null)).toBe('Play bob on the selected server');
  });

  it.each([
    [acct('a', 'production', { accountId: 7, online: true }), 'ID 7'],
    [acct('a', 'production', { online: true }), 'Signed in'],
    [acct('a'), 'Signed out'],
    [acct('a', 'stablebuild'), 'Stablebuild, Signed out'],
    [acct('a', 'dailybuild', { accountId: 12 }), 'Dailybuild, ID 12'],
  ])('subtitle of %o is %s', (account, text) => {
    expect(accountSubtitle(account)).toBe(text);
  });

  it('finds the open account in the menu environment ignoring ASCII case only', () => {
    const accounts = [acct('Alice'), acct('alice', 'stablebuild'), acct('ÄRGER')];
    expect(currentAccount(accounts, 'production', 'ALICE')).toBe(accounts[0]);
    expect(currentAccount(accounts, 'stablebuild', 'Alice')).toBe(accounts[1]);
    expect(currentAccount(accounts, 'production', 'ärger')).toBeNull();
    expect(currentAccount(accounts, 'production', null)).toBeNull();
  });
});

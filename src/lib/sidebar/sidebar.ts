// The sidebar's derived lists and texts: which accounts may be quick-played and why not, and how the
// account menu names its accounts.
import type { Account, Client, Environment } from '../bindings';
import { envName } from '../format';

const sameUser = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();
/** The profile compares names ignoring ASCII case only, and so does the menu. */
const sameAscii = (a: string, b: string) => a.replace(/[A-Z]/g, (c) => c.toLowerCase()) === b.replace(/[A-Z]/g, (c) => c.toLowerCase());

/** The current environment's accounts that have no game running there. */
export function quickPlayAccounts(accounts: Account[], clients: Client[], env: Environment | null): Account[] {
  if (env === null) return [];
  return accounts.filter((a) => a.env === env && !clients.some((c) => c.env === env && sameUser(c.user, a.user)));
}

export function quickPlayBlock(world: string | null, canPlay: boolean): string | null {
  if (world === null) return 'Pick a server first';
  return canPlay ? null : 'The game files are still preparing';
}

export function quickPlayTip(user: string, block: string | null, worldName: string | null): string {
  return block ?? `Play ${user} on ${worldName ?? 'the selected server'}`;
}

export function accountSubtitle(account: Account): string {
  const state =
    account.accountId !== null ? `ID ${account.accountId}` : account.online ? 'Signed in' : 'Signed out';
  return account.env === 'production' ? state : `${envName[account.env]}, ${state}`;
}

/** The open account among the saved ones of the menu's environment. */
export function currentAccount(accounts: Account[], env: Environment, selected: string | null): Account | null {
  if (selected === null) return null;
  return accounts.find((a) => a.env === env && sameAscii(a.user, selected)) ?? null;
}

/** The height the account menu is placed with: 44 px per other account and room for the rest. */
export function accountMenuHeight(others: number): number {
  return 44 * others + 190;
}

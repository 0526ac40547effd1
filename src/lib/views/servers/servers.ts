// What the servers view shows: which of its screens, the welcome texts, the world list cut into groups, and
// how a ping and a world's history read.
import type { Account, Environment, Ping, WorldRow } from '../../bindings';
import { envName } from '../../format';
import type { Busy } from '../../stores/session.svelte';

export type Screen = 'welcome' | 'signingIn' | 'signedOut' | 'worlds';

export function screenOf(selected: string | null, busy: Busy, worlds: WorldRow[]): Screen {
  if (selected === null) return 'welcome';
  if (worlds.length === 0) return busy === 'signIn' ? 'signingIn' : 'signedOut';
  return 'worlds';
}

export interface Welcome {
  title: string;
  text: string;
}

/** The greeting without an open account; unknown settings count as production. */
export function welcomeText(accounts: Account[], env: Environment | null): Welcome {
  if (accounts.length > 0) {
    return { title: 'Pick an account', text: 'Choose an account from the menu at the bottom left.' };
  }
  if (env === null || env === 'production') {
    return {
      title: 'Welcome to tovrin',
      text: 'Add your Drakensang Online account. The game is already downloading.',
    };
  }
  const name = envName[env];
  return {
    title: `No ${name} account yet`,
    text: `Test servers have accounts of their own. Add the one you play ${name} with.`,
  };
}

export interface WorldGroup {
  name: string;
  rows: WorldRow[];
}

/** Neighbouring rows of one group; a group that comes back after another starts anew. */
export function groupWorlds(worlds: WorldRow[]): WorldGroup[] {
  const groups: WorldGroup[] = [];
  for (const row of worlds) {
    const last = groups.at(-1);
    if (last !== undefined && last.name === row.group) last.rows.push(row);
    else groups.push({ name: row.group, rows: [row] });
  }
  return groups;
}

export type Tone = 'dim' | 'success' | 'warning' | 'danger';

export interface PingView {
  text: string;
  tip: string;
  tone: Tone;
}

export function pingView(ping: Ping | undefined): PingView {
  const ms = ping?.ms ?? null;
  if (ping === undefined || ms === null) return { text: '--', tip: 'Not measured yet', tone: 'dim' };
  const tone: Tone = ms < 80 ? 'success' : ms < 160 ? 'warning' : 'danger';
  return ping.exact
    ? { text: `${ms} ms`, tip: 'Round trip to the game server', tone }
    : { text: `~${ms} ms`, tip: "Estimated from the server's region; exact after you play here once", tone };
}

export function worldStatus(row: WorldRow): { text: string; icon: 'history' | 'check' | 'compass' } {
  if (row.active) return { text: 'Your current server', icon: 'history' };
  if (row.visited) return { text: 'You have played here', icon: 'check' };
  return { text: 'New to this account', icon: 'compass' };
}

/** Player-versus-player worlds get the warning glow. */
export function isPvp(group: string | undefined): boolean {
  return (group ?? '').toUpperCase().includes('PVP');
}

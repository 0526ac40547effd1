// The launcher this page talks to (its version and update) and the player's accounts: which one is open,
// its worlds and their pings, and the dialog that asks the player for something.
import { commands, type Account, type CommandError, type Environment, type Ping, type WorldRow } from '../bindings';
import { call } from './call';
import { errorText } from './toasts.svelte';
import type { UiStore } from './ui.svelte';

export type Busy = null | 'signIn' | 'play';

export interface SignInDialog {
  kind: 'signIn';
  user: string;
  reason: string | null;
  after: 'play' | null;
  /** The world the interrupted play was for, so the play goes on there after the sign-in. */
  world?: string | null;
}

export interface ImportDialog {
  kind: 'import';
}

export type Dialog = SignInDialog | ImportDialog;

export const SESSION_ENDED = 'The session ended. Sign in again and the game starts right after.';

export class Session {
  version = $state('');
  /** A newer launcher version on offer. */
  update = $state<string | null>(null);
  updating = $state(false);
  accounts = $state.raw<Account[]>([]);
  /** The user name of the open account, of the current environment. */
  selected = $state<string | null>(null);
  worlds = $state.raw<WorldRow[]>([]);
  /** The host of the chosen world. */
  world = $state<string | null>(null);
  busy = $state<Busy>(null);
  dialog = $state.raw<Dialog | null>(null);
  pings = $state.raw<Record<string, Ping>>({});

  current = $derived(this.worlds.find((row) => row.host === this.world) ?? null);

  constructor(private readonly ui: UiStore) {}

  /** Marks the open account busy with `what` while a command is in flight. */
  readonly busyWith = (what: Exclude<Busy, null>) => (inFlight: boolean) => {
    this.busy = inFlight ? what : null;
  };

  // ---- launcher update ------------------------------------------------------------------------------

  async checkUpdate(): Promise<void> {
    try {
      const r = await commands.checkUpdate();
      if (r.status === 'ok') this.update = r.data;
    } catch {
      // an update check that cannot run is not worth a word
    }
  }

  async installUpdate(): Promise<void> {
    if (this.updating) return;
    await call(this.ui.toasts, () => commands.installUpdate(), { pending: (on) => (this.updating = on) });
  }

  // ---- accounts -------------------------------------------------------------------------------------

  addAccount(): void {
    this.dialog = { kind: 'signIn', user: '', reason: null, after: null };
  }

  /**
   * Shows a command's failure. A missing password opens the sign-in dialog; when a play was interrupted,
   * the dialog remembers the world so the game starts where the player chose once signed in.
   */
  fail(error: CommandError, after: 'play' | null = null, user: string = this.selected ?? '', world: string | null = null): void {
    if (error.kind === 'needsPassword') {
      this.dialog = { kind: 'signIn', user, reason: after === 'play' ? SESSION_ENDED : null, after, world };
    } else {
      this.ui.toasts.show(errorText(error), true);
    }
  }

  /** Opens an account with its saved password or live session. */
  async select(user: string, env: Environment | null = null): Promise<void> {
    await this.ui.preferences.switchEnv(env);
    this.selected = user;
    this.worlds = [];
    const r = await call(this.ui.toasts, () => commands.signIn(user, null, false), {
      pending: this.busyWith('signIn'),
      onError: (error) => {
        if (error.kind !== 'loginRefused') return this.fail(error);
        const where = this.ui.preferences.envLabel ?? 'this server';
        this.dialog = {
          kind: 'signIn',
          user,
          reason: `${where} refused the saved password: ${error.message}. Enter it again.`,
          after: null,
        };
      },
    });
    if (r.status === 'error') return;
    this.showWorlds(r.data);
    await this.refreshAccounts();
  }

  /** Signs in from the dialog; answers whether it worked. */
  async signIn(user: string, password: string, remember: boolean, env: Environment | null = null): Promise<boolean> {
    const dialog = this.dialog?.kind === 'signIn' ? this.dialog : null;
    const after = dialog?.after ?? null;
    await this.ui.preferences.switchEnv(env);
    const r = await call(this.ui.toasts, () => commands.signIn(user, password, remember), {
      pending: this.busyWith('signIn'),
      onError: (error) => {
        const label = this.ui.preferences.envLabel;
        const prefix = error.kind === 'loginRefused' && label !== null ? `${label}: ` : '';
        this.ui.toasts.show(prefix + errorText(error), true);
      },
    });
    if (r.status === 'error') return false;
    this.selected = user;
    this.showWorlds(r.data);
    // The interrupted play goes on where the player chose, if the new world list still has that world.
    const resumed = dialog?.world;
    if (after === 'play' && resumed && r.data.some((row) => row.host === resumed)) this.world = resumed;
    this.dialog = null;
    await this.refreshAccounts();
    if (after === 'play') await this.ui.play.play();
    return true;
  }

  async signOut(user: string): Promise<void> {
    const settings = this.ui.preferences.settings;
    if (settings === null) return;
    await commands.signOut(settings.env, user);
    if (user === this.selected) this.worlds = [];
    await this.refreshAccounts();
  }

  async remove(user: string, env: Environment): Promise<void> {
    const r = await call(this.ui.toasts, () => commands.removeAccount(env, user));
    if (r.status === 'ok') this.accounts = r.data;
    if (user === this.selected && env === this.ui.preferences.settings?.env) {
      this.selected = null;
      this.worlds = [];
    }
  }

  async refreshAccounts(): Promise<void> {
    const r = await call(this.ui.toasts, () => commands.accounts(), { onError: 'quiet' });
    if (r.status === 'ok') this.accounts = r.data;
  }

  /** Closes the open account after the environment changed, and reloads the accounts. */
  async leaveEnvironment(): Promise<void> {
    this.selected = null;
    this.worlds = [];
    this.world = null;
    await this.refreshAccounts();
  }

  showWorlds(rows: WorldRow[]): void {
    this.worlds = rows;
    const settings = this.ui.preferences.settings;
    const last = settings ? settings.profiles[settings.env]?.lastWorld : null;
    this.world =
      rows.find((row) => last != null && row.host === last)?.host ??
      rows.find((row) => row.active)?.host ??
      rows[0]?.host ??
      null;
  }

  async measurePings(): Promise<void> {
    if (this.worlds.length === 0) return;
    const r = await call(this.ui.toasts, () => commands.ping(this.worlds.map((row) => row.host)), { onError: 'quiet' });
    if (r.status !== 'ok') return;
    const merged = { ...this.pings };
    for (const p of r.data) merged[p.host] = p;
    this.pings = merged;
  }
}

// UiStore: the page's one global state. Views read its fields and call its actions; it alone talks to the
// launcher (through bindings.ts), turns each kind of command error into a dialog, a queued play or a toast,
// and runs the start-up sequence.
import {
  commands,
  events,
  type Account,
  type Client,
  type CommandError,
  type Environment,
  type Ping,
  type Prep,
  type Progress,
  type Settings,
  type Stage,
  type WorldRow,
} from './bindings';
import { envName } from './format';

export type View = 'servers' | 'graphics' | 'changes' | 'settings';
export type Busy = null | 'signIn' | 'play';

export interface Toast {
  id: number;
  error: boolean;
  text: string;
}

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

export const SIDEBAR_KEY = 'tovrin.sidebar.collapsed';
export const TOAST_MS = 4200;
export const WATCHDOG_MS = 5000;
export const SESSION_ENDED = 'The session ended. Sign in again and the game starts right after.';

const DOWNLOAD_STAGES: ReadonlySet<Stage> = new Set(['indexing', 'required', 'optional', 'loose']);

/** A readable text for anything a command or the bridge may throw or answer. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message || String(error);
  if (error !== null && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

function sameUser(a: string, b: string): boolean {
  return a.toLowerCase() === b.toLowerCase();
}

function readCollapsed(): boolean {
  try {
    return globalThis.localStorage?.getItem(SIDEBAR_KEY) === '1';
  } catch {
    return false;
  }
}

export class UiStore {
  version = $state('');
  settings = $state.raw<Settings | null>(null);
  accounts = $state.raw<Account[]>([]);
  environments = $state.raw<Environment[]>([]);
  prep = $state.raw<Prep | null>(null);
  progress = $state.raw<Progress | null>(null);
  clients = $state.raw<Client[]>([]);
  selected = $state<string | null>(null);
  worlds = $state.raw<WorldRow[]>([]);
  world = $state<string | null>(null);
  busy = $state<Busy>(null);
  queued = $state(false);
  acting = $state<number | null>(null);
  starting = $state<string | null>(null);
  update = $state<string | null>(null);
  updating = $state(false);
  dialog = $state.raw<Dialog | null>(null);
  view = $state<View>('servers');
  collapsed = $state(readCollapsed());
  toasts = $state.raw<Toast[]>([]);
  pings = $state.raw<Record<string, Ping>>({});

  #toastCount = 0;

  downloading = $derived(this.prep !== null && DOWNLOAD_STAGES.has(this.prep.stage));

  current = $derived(this.worlds.find((row) => row.host === this.world) ?? null);

  running = $derived.by(() => {
    const selected = this.selected;
    const env = this.settings?.env;
    if (selected === null || env === undefined) return null;
    return this.clients.find((c) => sameUser(c.user, selected) && c.env === env) ?? null;
  });

  percent = $derived.by((): number | null => {
    const prep = this.prep;
    if (prep === null || prep.stage === 'connecting' || prep.stage === 'installing') return null;
    if (prep.stage === 'ready') return 100;
    const p = this.progress;
    if (p === null) return null;
    if (p.kibTotal > 0) return Math.min(100, (100 * p.kibDone) / p.kibTotal);
    if (p.filesTotal > 0) return (100 * p.filesDone) / p.filesTotal;
    return null;
  });

  eta = $derived.by((): number | null => {
    const p = this.progress;
    if (!this.downloading || p === null || !(p.kibPerSec > 0) || !(p.kibTotal > p.kibDone)) return null;
    return (p.kibTotal - p.kibDone) / p.kibPerSec;
  });

  /** The display name of the current environment, or null while the settings are unknown. */
  get envLabel(): string | null {
    return this.settings ? envName[this.settings.env] : null;
  }

  // ---- start-up -------------------------------------------------------------------------------------

  async start(): Promise<void> {
    const watchdog = setTimeout(() => {
      if (this.settings === null) this.toast("The launcher's backend is not answering", true);
    }, WATCHDOG_MS);

    await Promise.all([
      events.prep.listen((e) => this.onPrep(e.payload)),
      events.progress.listen((e) => {
        this.progress = e.payload;
      }),
      events.clients.listen((e) => {
        this.clients = e.payload;
      }),
      events.notice.listen((e) => this.toast(e.payload.text, e.payload.error)),
    ]);

    let answer;
    try {
      answer = await commands.bootstrap();
    } finally {
      clearTimeout(watchdog);
    }
    if (answer.status === 'error') {
      this.fail(answer.error);
      return;
    }
    const boot = answer.data;
    this.version = boot.version;
    this.settings = boot.settings;
    this.accounts = boot.accounts;
    this.environments = boot.environments;
    this.onPrep(boot.prep);
    void this.checkUpdate();
    this.clients = await commands.clients();
    await this.offerImport();

    const env = boot.settings.env;
    const name = boot.settings.profiles[env]?.lastAccount ?? this.accounts.find((a) => a.env === env)?.user ?? null;
    if (name !== null) {
      await this.select(name);
    } else if (this.accounts.length > 0) {
      const first = this.accounts[0];
      await this.select(first.user, first.env);
    }
  }

  async offerImport(): Promise<void> {
    const state = await commands.gameSettings();
    if (state.official && !state.here && !state.offered && this.dialog === null) {
      this.dialog = { kind: 'import' };
    }
  }

  // ---- events ---------------------------------------------------------------------------------------

  onPrep(prep: Prep): void {
    this.prep = prep;
    if (prep.stage === 'connecting' || prep.stage === 'installing') this.progress = null;
    if (prep.stage === 'failed') this.queued = false;
    if (this.queued && prep.canPlay) {
      this.queued = false;
      void this.play();
    }
  }

  // ---- toasts and errors ----------------------------------------------------------------------------

  toast(text: string, error = false): void {
    const id = ++this.#toastCount;
    this.toasts = [...this.toasts, { id, error, text }];
    setTimeout(() => {
      this.toasts = this.toasts.filter((t) => t.id !== id);
    }, TOAST_MS);
  }

  /**
   * Shows a command's failure. A missing password opens the sign-in dialog; when a play was interrupted,
   * the dialog remembers the world so the game starts where the player chose once signed in.
   */
  fail(error: CommandError, after: 'play' | null = null, user: string = this.selected ?? '', world: string | null = null): void {
    if (error.kind === 'needsPassword') {
      this.dialog = { kind: 'signIn', user, reason: after === 'play' ? SESSION_ENDED : null, after, world };
    } else {
      this.toast(errorText(error), true);
    }
  }

  /** Runs an unwrapped command from a user action: a refusal by the host becomes a toast. */
  async #guard<T>(call: () => Promise<T>): Promise<{ ok: true; value: T } | { ok: false }> {
    try {
      return { ok: true, value: await call() };
    } catch (e) {
      this.toast(errorText(e), true);
      return { ok: false };
    }
  }

  // ---- game settings import -------------------------------------------------------------------------

  async importOfficial(): Promise<void> {
    const r = await commands.importOfficialSettings();
    if (r.status === 'error') {
      this.toast(errorText(r.error), true);
      return;
    }
    const parts: string[] = [];
    if (r.data.settings) parts.push('settings');
    if (r.data.characters > 0) {
      parts.push(`${r.data.characters} character layout${r.data.characters === 1 ? '' : 's'}`);
    }
    this.toast(`Imported ${parts.join(' and ')}`);
  }

  async declineImport(): Promise<void> {
    this.dialog = null;
    await this.#guard(() => commands.dismissSettingsImport());
  }

  async importSettingsFile(): Promise<void> {
    const r = await commands.importSettingsFile();
    if (r.status === 'error') this.toast(errorText(r.error), true);
    else if (r.data) this.toast('Loaded the game settings');
  }

  async exportSettingsFile(): Promise<void> {
    const r = await commands.exportSettingsFile();
    if (r.status === 'error') this.toast(errorText(r.error), true);
    else if (r.data) this.toast('Saved the game settings');
  }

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
    this.updating = true;
    let r;
    try {
      r = await commands.installUpdate();
    } finally {
      this.updating = false;
    }
    if (r.status === 'error') this.toast(errorText(r.error), true);
  }

  toggleSidebar(): void {
    this.collapsed = !this.collapsed;
    try {
      globalThis.localStorage?.setItem(SIDEBAR_KEY, this.collapsed ? '1' : '0');
    } catch {
      // the choice then lasts for this run only
    }
  }

  // ---- accounts -------------------------------------------------------------------------------------

  addAccount(): void {
    this.dialog = { kind: 'signIn', user: '', reason: null, after: null };
  }

  async #switchEnv(env: Environment | null): Promise<void> {
    if (env !== null && this.settings !== null && env !== this.settings.env) {
      await this.save({ ...this.settings, env });
    }
  }

  /** Opens an account with its saved password or live session. */
  async select(user: string, env: Environment | null = null): Promise<void> {
    await this.#switchEnv(env);
    this.selected = user;
    this.worlds = [];
    this.busy = 'signIn';
    let r;
    try {
      r = await commands.signIn(user, null, false);
    } finally {
      this.busy = null;
    }
    if (r.status === 'error') {
      if (r.error.kind === 'loginRefused') {
        const where = this.envLabel ?? 'this server';
        this.dialog = {
          kind: 'signIn',
          user,
          reason: `${where} refused the saved password: ${r.error.message}. Enter it again.`,
          after: null,
        };
      } else {
        this.fail(r.error);
      }
      return;
    }
    this.showWorlds(r.data);
    await this.refreshAccounts();
  }

  /** Signs in from the dialog; answers whether it worked. */
  async signIn(user: string, password: string, remember: boolean, env: Environment | null = null): Promise<boolean> {
    const dialog = this.dialog?.kind === 'signIn' ? this.dialog : null;
    const after = dialog?.after ?? null;
    await this.#switchEnv(env);
    this.busy = 'signIn';
    let r;
    try {
      r = await commands.signIn(user, password, remember);
    } finally {
      this.busy = null;
    }
    if (r.status === 'error') {
      const prefix = r.error.kind === 'loginRefused' && this.envLabel !== null ? `${this.envLabel}: ` : '';
      this.toast(prefix + errorText(r.error), true);
      return false;
    }
    this.selected = user;
    this.showWorlds(r.data);
    if (after === 'play' && dialog?.world) this.world = dialog.world;
    this.dialog = null;
    await this.refreshAccounts();
    if (after === 'play') await this.play();
    return true;
  }

  async signOut(user: string): Promise<void> {
    if (this.settings === null) return;
    await commands.signOut(this.settings.env, user);
    if (user === this.selected) this.worlds = [];
    await this.refreshAccounts();
  }

  async remove(user: string, env: Environment): Promise<void> {
    const r = await commands.removeAccount(env, user);
    if (r.status === 'ok') this.accounts = r.data;
    else this.toast(errorText(r.error), true);
    if (user === this.selected && env === this.settings?.env) {
      this.selected = null;
      this.worlds = [];
    }
  }

  async refreshAccounts(): Promise<void> {
    const r = await commands.accounts();
    if (r.status === 'ok') this.accounts = r.data;
  }

  showWorlds(rows: WorldRow[]): void {
    this.worlds = rows;
    const last = this.settings ? this.settings.profiles[this.settings.env]?.lastWorld : null;
    this.world =
      rows.find((row) => last != null && row.host === last)?.host ??
      rows.find((row) => row.active)?.host ??
      rows[0]?.host ??
      null;
  }

  // ---- playing --------------------------------------------------------------------------------------

  async play(): Promise<void> {
    const user = this.selected;
    const world = this.world;
    if (user === null || world === null || this.busy !== null) return;
    this.busy = 'play';
    let r;
    try {
      r = await commands.play(user, world);
    } finally {
      this.busy = null;
    }
    if (r.status === 'ok') return;
    if (r.error.kind === 'notReady') {
      this.queued = true;
      this.toast(errorText(r.error), false);
    } else {
      this.fail(r.error, 'play', user, world);
    }
  }

  async playAs(user: string): Promise<void> {
    const world = this.world;
    if (world === null || this.starting !== null) return;
    this.starting = user;
    let r;
    try {
      r = await commands.play(user, world);
    } finally {
      this.starting = null;
    }
    if (r.status === 'error') this.fail(r.error, 'play', user, world);
  }

  async switchWorld(): Promise<void> {
    const running = this.running;
    if (running !== null && !(await this.stopClient(running.pid))) return;
    await this.play();
  }

  async stopClient(pid: number): Promise<boolean> {
    this.acting = pid;
    let r;
    try {
      r = await commands.stopClient(pid);
    } finally {
      this.acting = null;
    }
    if (r.status === 'error') {
      this.toast(errorText(r.error), true);
      return false;
    }
    return true;
  }

  async restartClient(pid: number): Promise<void> {
    // A lapsed session asks for the password of the game's own account, and the game then starts again on
    // its own world, whichever account is open.
    const client = this.clients.find((c) => c.pid === pid) ?? null;
    this.acting = pid;
    let r;
    try {
      r = await commands.restartClient(pid);
    } finally {
      this.acting = null;
    }
    if (r.status === 'error') {
      this.fail(r.error, 'play', client?.user ?? this.selected ?? '', client?.world ?? null);
    }
  }

  async focusClient(pid: number): Promise<void> {
    const r = await this.#guard(() => commands.focusClient(pid));
    if (r.ok && !r.value) this.toast('The game window is not open yet', true);
  }

  // ---- settings and downloads -----------------------------------------------------------------------

  /** Saves the whole settings record; answers the stored record, or null when the save failed. */
  async save(settings: Settings): Promise<Settings | null> {
    const before = this.settings?.env;
    const r = await commands.saveSettings($state.snapshot(settings) as Settings);
    if (r.status === 'error') {
      this.toast(errorText(r.error), true);
      return null;
    }
    this.settings = r.data;
    if (r.data.env !== before) {
      this.selected = null;
      this.worlds = [];
      this.world = null;
      await this.refreshAccounts();
    }
    return r.data;
  }

  async toggleDownload(): Promise<void> {
    const stage = this.prep?.stage;
    await this.#guard(() => (stage === 'paused' || stage === 'failed' ? commands.resume() : commands.pause()));
  }

  async openFolder(): Promise<void> {
    const r = await commands.openContentFolder();
    if (r.status === 'error') this.toast(errorText(r.error), true);
  }

  async measurePings(): Promise<void> {
    if (this.worlds.length === 0) return;
    const r = await commands.ping(this.worlds.map((row) => row.host));
    if (r.status !== 'ok') return;
    const merged = { ...this.pings };
    for (const p of r.data) merged[p.host] = p;
    this.pings = merged;
  }
}

/** The page's store. */
export const ui = new UiStore();

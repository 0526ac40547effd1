// The running game clients and the actions that start, stop, restart and focus them.
import { commands, type Client } from '../bindings';
import { call, settle } from './call';
import { errorText } from './toasts.svelte';
import type { UiStore } from './ui.svelte';

function sameUser(a: string, b: string): boolean {
  return a.toLowerCase() === b.toLowerCase();
}

export class Play {
  /** The running game clients of every environment, as the launcher listed them last. */
  clients = $state.raw<Client[]>([]);
  /** A play answered "not ready": it starts once the preparation allows it. */
  queued = $state(false);
  /** The client being stopped or restarted. */
  acting = $state<number | null>(null);
  /** The account a quick play is starting. */
  starting = $state<string | null>(null);

  /** The open account's game in the current environment. */
  running = $derived.by(() => {
    const selected = this.ui.session.selected;
    const env = this.ui.preferences.settings?.env;
    if (selected === null || env === undefined) return null;
    return this.clients.find((c) => sameUser(c.user, selected) && c.env === env) ?? null;
  });

  constructor(private readonly ui: UiStore) {}

  readonly #acting = (pid: number) => (inFlight: boolean) => {
    this.acting = inFlight ? pid : null;
  };

  /** Plays the open account on the chosen world. */
  async play(): Promise<void> {
    const session = this.ui.session;
    const user = session.selected;
    const world = session.world;
    if (user === null || world === null || session.busy !== null) return;
    await call(this.ui.toasts, () => commands.play(user, world), {
      pending: session.busyWith('play'),
      onError: (error) => {
        if (error.kind !== 'notReady') return session.fail(error, 'play', user, world);
        this.queued = true;
        this.ui.toasts.show(errorText(error), false);
      },
    });
  }

  /** Quick play of another account on the chosen world; nothing is queued here. */
  async playAs(user: string): Promise<void> {
    const world = this.ui.session.world;
    if (world === null || this.starting !== null) return;
    await call(this.ui.toasts, () => commands.play(user, world), {
      pending: (on) => (this.starting = on ? user : null),
      onError: (error) => this.ui.session.fail(error, 'play', user, world),
    });
  }

  async switchWorld(): Promise<void> {
    const running = this.running;
    if (running !== null && !(await this.stopClient(running.pid))) return;
    await this.play();
  }

  async stopClient(pid: number): Promise<boolean> {
    const r = await call(this.ui.toasts, () => commands.stopClient(pid), { pending: this.#acting(pid) });
    return r.status === 'ok';
  }

  async restartClient(pid: number): Promise<void> {
    // A lapsed session asks for the password of the game's own account, and the game then starts again on
    // its own world, whichever account is open.
    const client = this.clients.find((c) => c.pid === pid) ?? null;
    const session = this.ui.session;
    await call(this.ui.toasts, () => commands.restartClient(pid), {
      pending: this.#acting(pid),
      onError: (error) => session.fail(error, 'play', client?.user ?? session.selected ?? '', client?.world ?? null),
    });
  }

  async focusClient(pid: number): Promise<void> {
    const r = await call(this.ui.toasts, () => settle(commands.focusClient(pid)));
    if (r.status === 'ok' && !r.data) this.ui.toasts.show('The game window is not open yet', true);
  }
}

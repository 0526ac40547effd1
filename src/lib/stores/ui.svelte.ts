// The page's state, as a few small stores that reach each other through this root: views read their fields
// and call their actions, and only the stores talk to the launcher. `start` runs the start-up sequence.
import { commands, events } from '../bindings';
import { Play } from './play.svelte';
import { Preferences } from './preferences.svelte';
import { Preparation } from './preparation.svelte';
import { Session } from './session.svelte';
import { Toasts } from './toasts.svelte';

export const WATCHDOG_MS = 5000;

export class UiStore {
  readonly toasts = new Toasts();
  readonly preferences: Preferences = new Preferences(this);
  readonly session: Session = new Session(this);
  readonly play: Play = new Play(this);
  readonly preparation: Preparation = new Preparation(this);

  async start(): Promise<void> {
    const { toasts, preferences, session, play, preparation } = this;
    const watchdog = setTimeout(() => {
      if (preferences.settings === null) toasts.show("The launcher's backend is not answering", true);
    }, WATCHDOG_MS);

    await Promise.all([
      events.prep.listen((e) => preparation.onPrep(e.payload)),
      events.progress.listen((e) => {
        preparation.progress = e.payload;
      }),
      events.clients.listen((e) => {
        play.clients = e.payload;
      }),
      events.notice.listen((e) => toasts.show(e.payload.text, e.payload.error)),
    ]);

    let answer;
    try {
      answer = await commands.bootstrap();
    } finally {
      clearTimeout(watchdog);
    }
    if (answer.status === 'error') {
      session.fail(answer.error);
      return;
    }
    const boot = answer.data;
    session.version = boot.version;
    preferences.settings = boot.settings;
    session.accounts = boot.accounts;
    preferences.environments = boot.environments;
    preparation.onPrep(boot.prep);
    void session.checkUpdate();
    play.clients = await commands.clients();
    await preferences.offerImport();

    // The last account of this environment, else its first, else the first of any environment.
    const env = boot.settings.env;
    const name = boot.settings.profiles[env]?.lastAccount ?? session.accounts.find((a) => a.env === env)?.user ?? null;
    const first = session.accounts[0];
    if (name !== null) await session.select(name);
    else if (first !== undefined) await session.select(first.user, first.env);
  }
}

/** The page's store. */
export const ui = new UiStore();

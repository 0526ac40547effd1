// The launcher's stored settings and the page's own choices (the shown view, the sidebar's width), and the
// import and export of the game's own settings.
import { commands, type Environment, type Settings } from '../bindings';
import { envName } from '../format';
import type { View } from '../views';
import { call, settle } from './call';
import type { UiStore } from './ui.svelte';

export const SIDEBAR_KEY = 'tovrin.sidebar.collapsed';

function readCollapsed(): boolean {
  try {
    return globalThis.localStorage?.getItem(SIDEBAR_KEY) === '1';
  } catch {
    return false;
  }
}

export class Preferences {
  /** The stored launcher settings; null until the launcher told them. */
  settings = $state.raw<Settings | null>(null);
  /** The environments, in the launcher's order. */
  environments = $state.raw<Environment[]>([]);
  view = $state<View>('servers');
  collapsed = $state(readCollapsed());

  constructor(private readonly ui: UiStore) {}

  /** The display name of the current environment, or null while the settings are unknown. */
  get envLabel(): string | null {
    return this.settings ? envName[this.settings.env] : null;
  }

  /** Saves the whole settings record; answers the stored record, or null when the save failed. */
  async save(settings: Settings): Promise<Settings | null> {
    const before = this.settings?.env;
    const r = await call(this.ui.toasts, () => commands.saveSettings($state.snapshot(settings) as Settings));
    if (r.status === 'error') return null;
    this.settings = r.data;
    // The open account and its worlds belong to the environment that was left.
    if (r.data.env !== before) await this.ui.session.leaveEnvironment();
    return r.data;
  }

  /** Saves the settings with another environment, when that is a change. */
  async switchEnv(env: Environment | null): Promise<void> {
    if (env !== null && this.settings !== null && env !== this.settings.env) {
      await this.save({ ...this.settings, env });
    }
  }

  toggleSidebar(): void {
    this.collapsed = !this.collapsed;
    try {
      globalThis.localStorage?.setItem(SIDEBAR_KEY, this.collapsed ? '1' : '0');
    } catch {
      // the choice then lasts for this run only
    }
  }

  // ---- the game's own settings ----------------------------------------------------------------------

  /** Offers the import of the official launcher's game settings once, when nothing else is asked. */
  async offerImport(): Promise<void> {
    const state = await commands.gameSettings();
    if (state.official && !state.here && !state.offered && this.ui.session.dialog === null) {
      this.ui.session.dialog = { kind: 'import' };
    }
  }

  async importOfficial(): Promise<void> {
    const r = await call(this.ui.toasts, () => commands.importOfficialSettings());
    if (r.status === 'error') return;
    const parts: string[] = [];
    if (r.data.settings) parts.push('settings');
    if (r.data.characters > 0) {
      parts.push(`${r.data.characters} character layout${r.data.characters === 1 ? '' : 's'}`);
    }
    this.ui.toasts.show(`Imported ${parts.join(' and ')}`);
  }

  async declineImport(): Promise<void> {
    this.ui.session.dialog = null;
    await call(this.ui.toasts, () => settle(commands.dismissSettingsImport()));
  }

  async importSettingsFile(): Promise<void> {
    const r = await call(this.ui.toasts, () => commands.importSettingsFile());
    if (r.status === 'ok' && r.data) this.ui.toasts.show('Loaded the game settings');
  }

  async exportSettingsFile(): Promise<void> {
    const r = await call(this.ui.toasts, () => commands.exportSettingsFile());
    if (r.status === 'ok' && r.data) this.ui.toasts.show('Saved the game settings');
  }
}

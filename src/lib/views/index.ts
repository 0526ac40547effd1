// Every view and dialog the frame can show. The frame looks the shown view and the open dialog up here and
// the sidebar lists the views in this order, so adding a view is one entry. Until a view's component
// exists its place stays empty.
import type { Component } from 'svelte';
import { MonitorCog, RotateCcwClock, Server, Settings } from '../icons';
import ImportDialog from '../dialogs/ImportDialog.svelte';
import SignInDialog from '../dialogs/SignInDialog.svelte';
import type { Dialog } from '../stores/session.svelte';
import ChangesView from './changes/ChangesView.svelte';
import GraphicsView from './graphics/GraphicsView.svelte';
import SettingsView from './settings/SettingsView.svelte';
import ServersView from './servers/ServersView.svelte';

export interface ViewEntry {
  /** The sidebar's label, also the accessible name of its button. */
  label: string;
  icon: Component<{ size?: number | string }>;
  component: Component | null;
  /** Shown only once the launcher's settings are known. */
  needsSettings?: boolean;
}

export const views = {
  servers: { label: 'Servers', icon: Server, component: ServersView },
  graphics: { label: 'Graphics', icon: MonitorCog, component: GraphicsView },
  changes: { label: 'Changes', icon: RotateCcwClock, component: ChangesView },
  settings: { label: 'Settings', icon: Settings, component: SettingsView, needsSettings: true },
} satisfies Record<string, ViewEntry>;

export type View = keyof typeof views;

/** The views in the sidebar's order. */
export const viewOrder = Object.keys(views) as View[];

/** The component shown for a view: none while the view needs settings that are not known yet. */
export function viewComponent(view: View, settingsKnown: boolean): Component | null {
  const entry: ViewEntry = views[view];
  return entry.needsSettings === true && !settingsKnown ? null : entry.component;
}

type DialogOf<K extends Dialog['kind']> = Extract<Dialog, { kind: K }>;

export const dialogs: { [K in Dialog['kind']]: Component<{ dialog: DialogOf<K> }> | null } = {
  signIn: SignInDialog,
  import: ImportDialog,
};

export function dialogComponent(dialog: Dialog | null): Component<{ dialog: Dialog }> | null {
  return dialog === null ? null : (dialogs[dialog.kind] as Component<{ dialog: Dialog }> | null);
}

// The parts the frame hosts: the sidebar, one component per view and one per dialog kind. Each arrives
// with its own piece of the page; the frame shows an empty place for what is not registered yet.
import type { Component } from 'svelte';
import type { Dialog, View } from '../store.svelte';

export const frameParts: {
  sidebar: Component | null;
  views: Partial<Record<View, Component>>;
  dialogs: Partial<Record<Dialog['kind'], Component<{ dialog: Dialog }>>>;
} = {
  sidebar: null,
  views: {},
  dialogs: {},
};

import './app.css';
import { mount } from 'svelte';
import AppFrame from './lib/frame/AppFrame.svelte';
import { ui } from './lib/stores/ui.svelte';

const target = document.getElementById('app');
if (!target) throw new Error('missing #app');

// The browser tests drive the store directly where no view exists yet to click; a host that asks for it
// (the launcher never does) gets a handle to the store.
if ((window.__TOVRIN_IPC__ as { exposeStore?: boolean } | undefined)?.exposeStore === true) {
  (window as { __TOVRIN_UI__?: typeof ui }).__TOVRIN_UI__ = ui;
}

mount(AppFrame, { target });

// Marks an element as a strip that moves the frameless window: a primary press on it, outside its buttons,
// starts the window's drag.
import type { Action } from 'svelte/action';
import { appWindow } from './ipc';

export const dragRegion: Action<HTMLElement> = (node) => {
  node.setAttribute('data-tovrin-drag-region', '');
  const onpointerdown = (event: PointerEvent) => {
    if (event.button !== 0 || (event.target as Element).closest('button')) return;
    void appWindow.startDragging().catch(() => {});
  };
  node.addEventListener('pointerdown', onpointerdown);
  return {
    destroy: () => node.removeEventListener('pointerdown', onpointerdown),
  };
};

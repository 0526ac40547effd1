// The graphics view's state against the bridge stand-in, whose "set_graphics" rewrites what "graphics" reads.
import { describe, expect, it } from 'vitest';
import { GraphicsEditor } from '../../../../src/lib/stores/graphics.svelte';
import { Toasts } from '../../../../src/lib/stores/toasts.svelte';
import { freshPage, mock } from './support';

freshPage();

async function opened() {
  const toasts = new Toasts();
  const editor = new GraphicsEditor(toasts);
  await editor.read();
  mock.clear();
  return { editor, toasts };
}

const until = async (probe: () => boolean) => {
  for (let i = 0; i < 100 && !probe(); i++) await new Promise((r) => setTimeout(r, 1));
};

describe('the graphics editor', () => {
  it('reads the file into a working copy that is dirty only when it differs', async () => {
    const { editor } = await opened();
    expect([editor.loading, editor.none, editor.dirty, editor.preset]).toEqual([false, false, false, 'high']);
    editor.set('goreEnabled', 'false');
    expect(editor.dirty).toBe(true);
    editor.set('goreEnabled', 'true');
    expect(editor.dirty).toBe(false);
    editor.set('fogdensity', '1');
    editor.remove('fogdensity');
    expect(editor.dirty).toBe(false);
  });

  it('leaves the file alone while a save is in flight, so its own write is not taken for the game\'s', async () => {
    const { editor, toasts } = await opened();
    editor.set('goreEnabled', 'false');
    mock.hold('graphics');
    const saving = editor.save();
    await until(() => mock.pendingCount('graphics') === 1);
    await editor.poll();
    expect(mock.names()).toEqual(['set_graphics', 'graphics']);
    mock.release('graphics');
    await saving;
    expect([editor.dirty, editor.changedOnDisk, editor.saving]).toEqual([false, false, false]);
    expect(toasts.list.map((t) => t.text)).toEqual(['Saved. The game uses them the next time it starts.']);
  });

  it('a poll that finds the game\'s new file flags it while edits are open, and takes it once they are dropped', async () => {
    const { editor } = await opened();
    editor.set('goreEnabled', 'false');
    const newer = [{ name: 'shadows', value: 'false' }];
    mock.set('graphics', { ok: { options: newer, running: true } });
    await editor.poll();
    expect([editor.changedOnDisk, editor.running, editor.values.get('goreEnabled')]).toEqual([true, true, 'false']);
    editor.discard();
    await editor.poll();
    expect([editor.changedOnDisk, editor.edited, editor.saved]).toEqual([false, newer, newer]);
  });
});

// The graphics view's state: the game's graphics options as last read from its settings file, the player's
// working copy, and the reads, polls and saves that keep the two honest. The game writes this file itself
// when it exits, so the view checks every save by reading the file back and watches it while shown.
import { commands, type GameOption, type Graphics } from '../bindings';
import { applyMap, presetOf, sameOptions, setOption, valuesOf, type OptionMap } from '../views/graphics/options';
import { call } from './call';
import type { Toasts } from './toasts.svelte';

export const POLL_MS = 2000;
export const NOT_TAKEN = 'The settings file did not take the change; is the game running?';
export const SAVED = 'Saved. The game uses them the next time it starts.';
export const IMPORTED = 'Imported your Drakensang Online settings';

const copy = (options: readonly GameOption[] | null): GameOption[] => (options ?? []).map((o) => ({ ...o }));

export class GraphicsEditor {
  /** The options as last read from the file; null before the first read or while the game has no file. */
  saved = $state.raw<GameOption[] | null>(null);
  /** The working copy: the file's order, new names appended. */
  edited = $state<GameOption[]>([]);
  /** The last read found no settings file. */
  none = $state(false);
  /** A game of this environment runs from the folder; it would overwrite a change when it exits. */
  running = $state(false);
  loading = $state(true);
  /** The game wrote the file while there were unsaved edits. */
  changedOnDisk = $state(false);
  /** A save is in flight: polls then stay away from the file it is writing. */
  saving = $state(false);

  values = $derived(valuesOf(this.edited));
  dirty = $derived(this.saved !== null && !sameOptions(this.edited, this.saved));
  preset = $derived(presetOf(this.values) ?? 'custom');

  constructor(private readonly toasts: Toasts) {}

  /** Takes the file as read; edits and a pending notice of the game's write are settled by it. */
  #take(answer: Graphics): void {
    this.changedOnDisk = false;
    this.none = answer.options === null;
    this.saved = answer.options;
    this.edited = copy(answer.options);
  }

  /** Reads the file anew; unsaved edits are dropped. */
  async read(): Promise<void> {
    this.changedOnDisk = false;
    const r = await call(this.toasts, () => commands.graphics(), { pending: (on) => (this.loading = on) });
    if (r.status !== 'ok') return;
    this.running = r.data.running;
    this.#take(r.data);
  }

  /** Looks at the file again; the player's edits are never overwritten, only flagged. */
  async poll(): Promise<void> {
    if (this.saving || this.loading) return;
    const r = await call(this.toasts, () => commands.graphics(), { onError: 'quiet' });
    if (r.status !== 'ok' || this.saving || this.loading) return;
    this.running = r.data.running;
    if (sameOptions(r.data.options, this.saved)) return;
    if (this.dirty) this.changedOnDisk = true;
    else this.#take(r.data);
  }

  set(name: string, value: string): void {
    setOption(this.edited, name, value);
  }

  apply(map: OptionMap): void {
    applyMap(this.edited, map);
  }

  remove(name: string): void {
    this.edited = this.edited.filter((o) => o.name !== name);
  }

  discard(): void {
    this.edited = copy(this.saved);
  }

  async save(): Promise<void> {
    if (this.saving) return;
    const list = copy(this.edited);
    this.saving = true;
    try {
      const written = await call(this.toasts, () => commands.setGraphics(list));
      if (written.status !== 'ok') return;
      const back = await call(this.toasts, () => commands.graphics(), { onError: 'quiet' });
      if (back.status !== 'ok' || !sameOptions(back.data.options, list)) {
        this.toasts.show(NOT_TAKEN, true);
        await this.read();
        return;
      }
      this.running = back.data.running;
      this.saved = list;
      this.changedOnDisk = false;
      this.toasts.show(SAVED);
    } finally {
      this.saving = false;
    }
  }

  async importOfficial(): Promise<void> {
    const r = await call(this.toasts, () => commands.importOfficialSettings());
    if (r.status !== 'ok') return;
    this.toasts.show(IMPORTED);
    await this.read();
  }
}

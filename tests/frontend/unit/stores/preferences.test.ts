// The stored settings, the sidebar choice and the game settings' import and export.
import { describe, expect, it } from 'vitest';
import { SIDEBAR_KEY } from '../../../../src/lib/stores/preferences.svelte';
import { UiStore } from '../../../../src/lib/stores/ui.svelte';
import { freshPage, mock, started } from './support';

freshPage();

describe('preferences', () => {
  it('a save that changes the environment clears the open account', async () => {
    const ui = await started();
    const saved = await ui.preferences.save({ ...ui.preferences.settings!, env: 'bigfeature' });
    expect(saved?.env).toBe('bigfeature');
    expect([ui.session.selected, ui.session.world, ui.session.worlds]).toEqual([null, null, []]);
    expect(mock.names()).toEqual(['save_settings', 'accounts']);
  });

  it('save answers the record the launcher stored', async () => {
    const ui = await started({ save_settings: (args: any) => ({ ok: { ...args.settings, parallel: 32 } }) } as never);
    const saved = await ui.preferences.save({ ...ui.preferences.settings!, parallel: 40 });
    expect(saved?.parallel).toBe(32);
    expect(ui.preferences.settings?.parallel).toBe(32);
    expect(ui.session.selected).toBe('bob');
  });


  it('import texts name what came along', async () => {
    const cases: [object, string][] = [
      [{ settings: true, characters: 0 }, 'Imported settings'],
      [{ settings: true, characters: 1 }, 'Imported settings and 1 character layout'],
      [{ settings: false, characters: 3 }, 'Imported 3 character layouts'],
    ];
    for (const [answer, text] of cases) {
      const ui = await started({ import_official_settings: { ok: answer } });
      await ui.preferences.importOfficial();
      expect(ui.toasts.list.map((t) => [t.text, t.error])).toEqual([[text, false]]);
    }
    const ui = await started({ import_settings_file: { ok: false }, export_settings_file: { ok: true } });
    await ui.preferences.importSettingsFile();
    await ui.preferences.exportSettingsFile();
    expect(ui.toasts.list.map((t) => t.text)).toEqual(['Saved the game settings']);
  });

  it('declining the import closes the dialog and tells the launcher', async () => {
    const ui = await started();
    ui.session.dialog = { kind: 'import' };
    await ui.preferences.declineImport();
    expect(ui.session.dialog).toBeNull();
    expect(mock.names()).toEqual(['dismiss_settings_import']);
  });


  it('the sidebar state lives in local storage', () => {
    localStorage.setItem(SIDEBAR_KEY, '1');
    const ui = new UiStore();
    expect(ui.preferences.collapsed).toBe(true);
    ui.preferences.toggleSidebar();
    expect(localStorage.getItem(SIDEBAR_KEY)).toBe('0');
    localStorage.setItem(SIDEBAR_KEY, 'yes');
    expect(new UiStore().preferences.collapsed).toBe(false);
  });
});

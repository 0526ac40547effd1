// The page talks to the launcher only through its 25 commands, each with exactly its argument keys, and a
// refusal that comes back as a plain string still reads as text.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { DIST, pagesOf, waitFor } from '../support/browser';
import { mock, mockCall, prepOf, started, toasts } from '../support/page';

const page = pagesOf(DIST);

/** Every command the page may call, with the argument keys it sends. */
const COMMANDS: Record<string, string[]> = {
  bootstrap: [],
  open_url: ['url'],
  save_settings: ['settings'],
  accounts: [],
  sign_in: ['password', 'remember', 'user'],
  sign_out: ['env', 'user'],
  remove_account: ['env', 'user'],
  play: ['user', 'world'],
  clients: [],
  stop_client: ['pid'],
  restart_client: ['pid'],
  focus_client: ['pid'],
  ping: ['hosts'],
  game_settings: [],
  import_official_settings: [],
  import_settings_file: [],
  export_settings_file: [],
  dismiss_settings_import: [],
  graphics: [],
  set_graphics: ['options'],
  pause: [],
  resume: [],
  open_content_folder: [],
  check_update: [],
  install_update: [],
};

const calls = (p: Page) =>
  p.evaluate(() => (window as any).__TOVRIN_MOCK__.calls.map((c: any) => [c.cmd, Object.keys(c.args).sort()])) as Promise<
    [string, string[]][]
  >;
const game = { pid: 12, user: 'Alice', world: 'x.drakensang.com', worldName: 'Fenrir', env: 'production', started: 0 };

describe('the commands', () => {
  it('the stand-in answers exactly the 25 commands', () => {
    expect(Object.keys(globalThis.tovrinMockIpc.defaultFixtures()).sort()).toEqual(Object.keys(COMMANDS).sort());
  });

  it('a tour through the sidebar, the menu, the servers view, the play bar and the dialogs sends only known commands with their keys', async () => {
    const p = await page({ fixtures: { clients: { ok: [game] }, check_update: { ok: '0.2.0' } } });
    await started(p);
    await mock.emit(p, 'prep', prepOf('optional', true));
    const nav = p.getByRole('navigation', { name: 'Sidebar' });
    await p.locator('.panel .row').nth(2).click();
    await p.locator('.playbar .status').getByRole('button', { name: 'Pause' }).click();
    await p.locator('.playbar .main').click();
    await nav.locator('[data-pid="12"]').getByRole('button', { name: 'Show game' }).click();
    await nav.locator('[data-pid="12"]').getByRole('button', { name: 'Restart' }).click();
    await nav.locator('[data-pid="12"]').getByRole('button', { name: 'Close' }).click();
    await nav.getByRole('button', { name: /^Play bob on / }).click();
    await nav.getByRole('button', { name: 'Update to 0.2.0' }).click();
    await p.getByRole('button', { name: 'Refresh' }).click();
    await waitFor(() => mock.names(p), (n) => n.filter((c) => c === 'sign_in').length === 2);
    await nav.locator('.account-trigger').click();
    await p.getByRole('menuitem', { name: 'Remove bob' }).click();
    await nav.locator('.account-trigger').click();
    await p.getByRole('menuitem', { name: /tester/ }).click();
    await waitFor(() => mock.names(p), (n) => n.filter((c) => c === 'sign_in').length === 3);
    await nav.locator('.account-trigger').click();
    await p.getByRole('menuitem', { name: 'Add account' }).click();
    await p.locator('[role=dialog] input[autocomplete="username"]').fill('newcomer');
    await p.locator('[role=dialog] input[autocomplete="current-password"]').fill('secret');
    await p.keyboard.press('Enter');
    await waitFor(() => mock.names(p), (n) => n.filter((c) => c === 'sign_in').length === 4);

    const sent = await calls(p);
    const names = new Set(sent.map(([cmd]) => cmd));
    for (const cmd of ['stop_client', 'restart_client', 'focus_client', 'pause', 'play', 'install_update', 'remove_account', 'save_settings', 'ping']) {
      expect(names, cmd).toContain(cmd);
    }
    for (const [cmd, keys] of sent) expect([cmd, keys]).toEqual([cmd, COMMANDS[cmd]]);
  });

  it('a plain-string refusal from the host reads as a toast with its text', async () => {
    const p = await page({ fixtures: { clients: { ok: [{ ...game, user: 'bob', world: 'ix.drakensang.com', worldName: 'Duria' }] } } });
    await started(p);
    await mock.emit(p, 'prep', prepOf('ready', true));
    await mockCall(p, 'set', 'focus_client', { reject: 'command focus_client not allowed' });
    await mockCall(p, 'set', 'stop_client', { reject: 'invalid args `pid` for command `stop_client`' });
    await p.locator('.playbar .main').click();
    await p.getByRole('button', { name: 'Close the game' }).click();
    await waitFor(() => toasts(p), (t) => t.length === 2);
    expect(await toasts(p)).toEqual([
      { text: 'command focus_client not allowed', error: true },
      { text: 'invalid args `pid` for command `stop_client`', error: true },
    ]);
  });
});

// The frame with every view in place, and the changes view, on the built page against the bridge stand-in.
import { mkdirSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { DIST, SHOTS, pagesOf, waitFor } from '../support/browser';
import '../support/mock-ipc.js';
import type { Spec } from '../support/mock-ipc';
import { assign, mock } from '../support/page';

const page = pagesOf(DIST);
const boot = () => (globalThis.tovrinMockIpc.defaultFixtures().bootstrap as { ok: Record<string, unknown> }).ok;

beforeAll(() => {
  mkdirSync(SHOTS, { recursive: true });
});

async function started(fixtures: Record<string, Spec> = {}): Promise<Page> {
  const p = await page({ fixtures });
  await waitFor(() => mock.names(p), (n) => n.includes('accounts'));
  return p;
}

const viewTitle = (p: Page) => p.locator('.view h1').textContent();

describe('the frame', () => {
  it('shows each view by the store, one at a time, with its title', async () => {
    const p = await started();
    for (const [view, title] of [
      ['graphics', 'Graphics'],
      ['changes', 'Changes'],
      ['settings', 'Settings'],
    ]) {
      await assign(p, { 'preferences.view': view });
      await p.clock.runFor(50);
      await waitFor(() => p.locator('.view').count(), (n) => n === 1);
      await expect(p.locator('.view').getAttribute('data-view')).resolves.toBe(view);
      await expect(viewTitle(p)).resolves.toBe(title);
    }
  });

  it('polls the graphics file only while the graphics view is shown', async () => {
    const p = await started();
    await assign(p, { 'preferences.view': 'graphics' });
    await waitFor(() => mock.names(p), (n) => n.includes('graphics'));
    await mock.clear(p);
    await p.clock.runFor(4000);
    expect(await mock.names(p)).toEqual(['graphics', 'graphics']);
    await assign(p, { 'preferences.view': 'changes' });
    await p.clock.runFor(6000);
    expect(await mock.names(p)).toEqual(['graphics', 'graphics']);
  });

  it('reads the graphics file again when the settings record is replaced', async () => {
    const p = await started();
    await assign(p, { 'preferences.view': 'graphics' });
    await waitFor(() => mock.names(p), (n) => n.includes('graphics'));
    await mock.clear(p);
    await assign(p, { 'preferences.settings': { ...(boot().settings as object), env: 'stablebuild' } });
    await waitFor(() => mock.names(p), (n) => n.includes('graphics'));
    await expect(p.getByText("The game's own settings on Stablebuild.", { exact: false }).count()).resolves.toBe(1);
  });

  it('shows an empty settings view and no version until the launcher answered', async () => {
    const p = await page({ hold: ['bootstrap'] });
    await waitFor(() => mock.names(p), (n) => n.includes('bootstrap'));
    await assign(p, { 'preferences.view': 'settings' });
    expect(await p.locator('.version').count()).toBe(0);
    expect(await p.locator('[data-view="settings"] h1').count()).toBe(0);
    await mock.release(p, 'bootstrap');
    await p.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    await expect(p.locator('.version').textContent()).resolves.toBe('0.1.6');
    await expect(p.locator('.version').getAttribute('aria-hidden')).resolves.toBe('true');
  });

  it('draws every view (screenshots for review)', async () => {
    const p = await started();
    await p.evaluate(() => document.fonts.ready);
    for (const view of ['servers', 'graphics', 'changes', 'settings']) {
      await assign(p, { 'preferences.view': view });
      await p.clock.runFor(300);
      await p.screenshot({ path: `${SHOTS}/view-${view}.png` });
    }
  });
});

describe('the changes view', () => {
  const release = (p: Page, name: string) => p.getByRole('button', { name, exact: false });

  it('opens the installed release with its badge and counts the earlier ones', async () => {
    const p = await started();
    await assign(p, { 'preferences.view': 'changes' });
    const installed = release(p, '0.1.6');
    await expect(installed.getAttribute('aria-expanded')).resolves.toBe('true');
    await expect(installed.textContent()).resolves.toContain('Installed');
    expect(await p.locator('.dot.installed').count()).toBe(1);
    const earlier = release(p, 'Earlier releases');
    await expect(earlier.getAttribute('aria-expanded')).resolves.toBe('false');
    await expect(earlier.textContent()).resolves.toContain('9 changes');
    await expect(installed.textContent()).resolves.not.toContain('changes');
    const groups = await p.getByRole('region').evaluateAll((r) => r.map((g) => g.getAttribute('aria-label')));
    expect(groups).toEqual(['Fixed', 'Added', 'Improved']);

    await earlier.click();
    await expect(earlier.getAttribute('aria-expanded')).resolves.toBe('true');
    const earlierGroups = p.locator('.release').nth(1).getByRole('region');
    expect(await earlierGroups.evaluateAll((r) => r.map((g) => g.getAttribute('aria-label')))).toEqual(['Added']);
    expect(await earlierGroups.locator('li').count()).toBe(9);
    await installed.click();
    await p.clock.runFor(300);
    await expect(installed.textContent()).resolves.toContain('4 changes');
    await p.screenshot({ path: `${SHOTS}/changes-earlier.png` });
  });

  it('marks no release when another version is installed', async () => {
    const p = await started({ bootstrap: { ok: { ...boot(), version: '0.2.0' } } });
    await assign(p, { 'preferences.view': 'changes' });
    await release(p, '0.1.6').waitFor();
    expect(await p.getByText('Installed').count()).toBe(0);
    expect(await p.locator('.dot.installed').count()).toBe(0);
  });
});

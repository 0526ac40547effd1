// Launches Debian's Chromium through playwright-core and opens pages with the bridge stand-in injected
// before the page's script, a fake clock, and a record of every page and console error.
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import type { MockOptions } from './mock-ipc';
import { serve, type StaticServer } from './server';

export const ROOT = fileURLToPath(new URL('../../..', import.meta.url));
export const DIST = `${ROOT}dist`;
export const GALLERY = `${ROOT}build/frontend-gallery`;
export const SHOTS = `${ROOT}test-results/frontend`;
const MOCK = fileURLToPath(new URL('./mock-ipc.js', import.meta.url));

export const WINDOW = { width: 1040, height: 680 };
/** The fake clock's start: 2026-01-05 10:00 UTC. */
export const T0 = Date.UTC(2026, 0, 5, 10, 0, 0);

export async function launch(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.TOVRIN_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export interface Harness {
  browser: Browser;
  server: StaticServer;
  close(): Promise<void>;
}

export async function harness(root = DIST): Promise<Harness> {
  const [browser, server] = await Promise.all([launch(), serve(root)]);
  return {
    browser,
    server,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

export interface Opened {
  context: BrowserContext;
  page: Page;
  /** Page errors and console errors seen so far. */
  errors: string[];
}

export interface OpenOptions extends MockOptions {
  /** Install the fake clock and hold it still at T0 (timers then run only when the test says so). */
  paused?: boolean;
  reducedMotion?: boolean;
  path?: string;
  /** Skip the bridge stand-in (the control gallery needs none). */
  noBridge?: boolean;
}

export async function open(h: Harness, options: OpenOptions = {}): Promise<Opened> {
  const context = await h.browser.newContext({
    viewport: WINDOW,
    deviceScaleFactor: 1,
    reducedMotion: options.reducedMotion === false ? 'no-preference' : 'reduce',
  });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(`console error: ${m.text()}`);
  });
  // Reach nothing but the local server.
  await context.route(/^(?!http:\/\/127\.0\.0\.1[:/])/, (route) => route.abort());
  // The clock runs from a minute before T0 until it is held at T0, so holding it never has to go back in
  // time however slow the machine is.
  await page.clock.install({ time: T0 - 60_000 });
  if (options.paused !== false) await page.clock.pauseAt(T0);
  if (!options.noBridge) {
    await page.addInitScript({ path: MOCK });
    const { fixtures, hold, exposeStore } = options;
    await page.addInitScript((o) => (globalThis as any).tovrinMockIpc.install(globalThis, o), {
      fixtures,
      hold,
      exposeStore,
    });
  }
  await page.goto(`${h.server.url}${options.path ?? '/'}`);
  return { context, page, errors };
}

/**
 * Sets up a test file: one browser and one server of `root` for the file, and a page per test, closed after
 * it. Any page error or console error fails the test: policy violations, unhandled rejections, crashes.
 * Answers the function that opens the test's page.
 */
export function pagesOf(root = DIST): (options?: OpenOptions) => Promise<Page> {
  let h: Harness | null = null;
  let opened: Opened | null = null;
  beforeAll(async () => {
    h = await harness(root);
  });
  afterAll(async () => {
    await h?.close();
  });
  afterEach(async () => {
    const errors = opened?.errors ?? [];
    await opened?.context.close();
    opened = null;
    expect(errors).toEqual([]);
  });
  return async (options = {}) => {
    if (h === null) throw new Error('the browser is not running');
    opened = await open(h, options);
    return opened.page;
  };
}

/** Polls from the test's side (real time), so it works while the page's clock stands still. */
export async function waitFor<T>(probe: () => Promise<T>, accept: (v: T) => boolean, timeout = 5000): Promise<T> {
  const end = Date.now() + timeout;
  let last: T = await probe();
  while (!accept(last)) {
    if (Date.now() > end) throw new Error(`gave up waiting; last value: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 20));
    last = await probe();
  }
  return last;
}

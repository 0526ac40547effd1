// Keyboard and pointer rules of every control, on the control gallery, with the page's clock held still.
import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { GALLERY, SHOTS, WINDOW, pagesOf, waitFor } from '../support/browser';

const page = pagesOf(GALLERY);
const gallery = (reducedMotion = true) => page({ noBridge: true, reducedMotion });

const out = (p: Page, id: string) => p.locator(`#${id}`).textContent();
/** The focused element's text, or its accessible name when it has one. */
const focused = (p: Page) =>
  p.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent?.trim() ?? null);
const box = async (p: Page, selector: string) => (await p.locator(selector).first().boundingBox())!;
type Box = NonNullable<Awaited<ReturnType<Locator['boundingBox']>>>;
/**
 * A drop-down's box once it stands where `placed` says: it unrolls from 10 px away, and with reduced motion
 * that lasts a frame, which a busy machine can measure. Fails with the last box when it never gets there.
 */
const settled = (p: Page, list: Locator, placed: (b: Box) => boolean) =>
  waitFor(async () => {
    await p.clock.runFor(20);
    return (await list.boundingBox())!;
  }, placed);

describe('Button', () => {
  it('clicks when enabled, not when disabled, and shows its tip', async () => {
    const p = await gallery();
    await p.getByRole('button', { name: 'Default' }).click();
    await p.getByRole('button', { name: 'Disabled' }).click({ force: true });
    expect(await out(p, 'clicks')).toBe('1');
    const cursor = await p.getByRole('button', { name: 'Disabled' }).evaluate((b) => getComputedStyle(b).cursor);
    expect(cursor).toBe('not-allowed');
    await p.getByRole('button', { name: 'Outline' }).hover();
    await p.clock.runFor(100);
    await expect(p.getByRole('tooltip').textContent()).resolves.toBe('Outline tip');
  });
});

describe('SegmentedControl', () => {
  it('checks none for a value outside its options, checks what is clicked, and moves with the arrows', async () => {
    const p = await gallery();
    const group = p.getByRole('radiogroup', { name: 'Preset' });
    expect(await group.getByRole('radio', { checked: true }).count()).toBe(0);
    await group.getByRole('radio', { name: 'Medium' }).click();
    expect(await out(p, 'preset')).toBe('medium');
    await p.keyboard.press('ArrowRight');
    expect(await out(p, 'preset')).toBe('high');
    await expect(group.getByRole('radio', { name: 'High' }).getAttribute('aria-checked')).resolves.toBe('true');
  });
});

describe('Select', () => {
  it('opens below its trigger and chooses with the keyboard', async () => {
    const p = await gallery();
    const trigger = p.getByRole('combobox', { name: 'Server' });
    await trigger.focus();
    await p.keyboard.press('ArrowDown');
    const list = p.getByRole('listbox', { name: 'Server' });
    await expect(trigger.getAttribute('aria-expanded')).resolves.toBe('true');
    const t = await trigger.boundingBox();
    const l = await settled(p, list, (b) => Math.abs(b.y - (t!.y + t!.height + 6)) < 0.5);
    expect(l.y).toBeCloseTo(t!.y + t!.height + 6, 0);
    expect(l.x).toBeCloseTo(t!.x, 0);
    expect(l.width).toBeGreaterThanOrEqual(176);
    await p.keyboard.press('ArrowDown');
    await p.keyboard.press('ArrowDown');
    await p.keyboard.press('Enter');
    expect(await out(p, 'env')).toBe('bigfeature');
    await waitFor(() => p.getByRole('listbox').count(), (n) => n === 0);
    expect(await p.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Server');

    await p.keyboard.press('Space');
    await p.keyboard.press('End');
    await p.keyboard.press('ArrowDown');
    await p.keyboard.press(' ');
    expect(await out(p, 'env')).toBe('splitdings');
    await p.keyboard.press('Enter');
    await p.keyboard.press('Home');
    await p.keyboard.press('ArrowUp');
    await p.keyboard.press('Enter');
    expect(await out(p, 'env')).toBe('production');
  });

  it('closes without choosing on Escape, Tab, a press outside and a resize', async () => {
    const p = await gallery();
    const trigger = p.getByRole('combobox', { name: 'Server' });
    const closed = () => waitFor(() => p.getByRole('listbox').count(), (n) => n === 0);
    for (const key of ['Escape', 'Tab']) {
      await trigger.focus();
      await p.keyboard.press('Enter');
      await p.keyboard.press('ArrowDown');
      await p.keyboard.press(key);
      await closed();
      expect(await out(p, 'env')).toBe('production');
      expect(await p.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Server');
    }
    await trigger.click();
    await p.mouse.click(900, 300);
    await closed();
    await trigger.click();
    await p.setViewportSize({ width: 1000, height: 680 });
    await closed();
    expect(await out(p, 'env')).toBe('production');
  });

  it('is a combobox named by its label that shows its value and announces the active option', async () => {
    const p = await gallery();
    const combo = p.getByRole('combobox', { name: 'Server' });
    expect(await combo.ariaSnapshot()).toBe('- combobox "Server": Production');
    expect(await combo.getAttribute('aria-activedescendant')).toBeNull();
    const active = async () => {
      const id = await combo.getAttribute('aria-activedescendant');
      if (id === null) return null;
      const option = p.locator(`[id="${id}"]`);
      return [await option.getAttribute('role'), (await option.textContent())?.trim()];
    };
    await combo.focus();
    await p.keyboard.press('ArrowDown');
    await expect(combo.getAttribute('aria-expanded')).resolves.toBe('true');
    expect(await active()).toEqual(['option', 'Production']);
    await p.keyboard.press('ArrowDown');
    expect(await active()).toEqual(['option', 'Stablebuild']);
    // The focus stays on the combobox while the active option moves.
    expect(await focused(p)).toBe('Server');
    await p.keyboard.press('Enter');
    await waitFor(() => p.getByRole('listbox').count(), (n) => n === 0);
    expect(await combo.getAttribute('aria-activedescendant')).toBeNull();
    expect(await combo.ariaSnapshot()).toBe('- combobox "Server": Stablebuild');
  });

  it('chooses with the pointer', async () => {
    const p = await gallery();
    await p.getByRole('combobox', { name: 'Server' }).click();
    const option = p.getByRole('option', { name: 'Dailybuild' });
    await option.hover();
    await expect(option.getAttribute('class')).resolves.toContain('active');
    await option.click();
    expect(await out(p, 'env')).toBe('dailybuild');
    await p.getByRole('combobox', { name: 'Server' }).click();
    await expect(p.getByRole('option', { selected: true }).locator('.label').textContent()).resolves.toBe('Dailybuild');
  });

  it('near the bottom opens upwards, 288 px high and scrolling, and jumps by typed letters', async () => {
    const p = await gallery();
    const trigger = p.getByRole('combobox', { name: 'Language' });
    await trigger.click();
    const list = p.getByRole('listbox', { name: 'Language' });
    const t = (await trigger.boundingBox())!;
    const l = await settled(p, list, (b) => Math.abs(b.y + b.height - (t.y - 6)) < 0.5);
    expect(l.height).toBe(288);
    expect(l.y + l.height).toBeCloseTo(t.y - 6, 0);
    expect(await list.evaluate((e) => e.scrollHeight > e.clientHeight)).toBe(true);
    const active = () => p.locator('[role="option"].active .label').textContent();
    await expect(active()).resolves.toBe('English');
    await p.keyboard.press('p');
    await expect(active()).resolves.toBe('Polski');
    await p.keyboard.press('P');
    await expect(active()).resolves.toBe('Português');
    await p.keyboard.press('p');
    await expect(active()).resolves.toBe('Polski');
    await p.keyboard.press('q');
    await expect(active()).resolves.toBe('Polski');
    await p.keyboard.press('Enter');
    expect(await out(p, 'lang')).toBe('pl');
    await p.screenshot({ path: `${SHOTS}/controls.png` });
  });
});

describe('Slider', () => {
  const field = (p: Page, label: string) => p.getByRole('textbox', { name: `${label} value` });

  it('steps with the keys and snaps to the range', async () => {
    const p = await gallery();
    const track = p.getByRole('slider', { name: 'Connections' });
    await track.focus();
    await p.keyboard.press('PageUp');
    expect(await out(p, 'connections')).toBe('32');
    await expect(p.getByRole('button', { name: 'Raise Connections' }).isDisabled()).resolves.toBe(true);
    await p.keyboard.press('PageDown');
    expect(await out(p, 'connections')).toBe('28');
    for (const [key, value] of [['ArrowLeft', '27'], ['ArrowDown', '26'], ['ArrowRight', '27'], ['ArrowUp', '28'], ['Home', '1'], ['End', '32']] as const) {
      await p.keyboard.press(key);
      expect(await out(p, 'connections'), key).toBe(value);
    }
    await expect(track.getAttribute('aria-valuenow')).resolves.toBe('32');
    await p.keyboard.press('Home');
    await expect(p.getByRole('button', { name: 'Lower Connections' }).isDisabled()).resolves.toBe(true);
  });

  it('takes typed values within the range without snapping, and the buttons snap them', async () => {
    const p = await gallery();
    const f = field(p, 'Connections');
    await f.click();
    expect(await f.evaluate((i: HTMLInputElement) => [i.selectionStart, i.selectionEnd])).toEqual([0, 2]);
    await f.fill('40');
    await p.keyboard.press('Enter');
    expect(await out(p, 'connections')).toBe('32');
    expect(await p.evaluate(() => document.activeElement?.tagName)).not.toBe('INPUT');
    await f.click();
    await f.fill('7.5');
    await p.keyboard.press('Tab');
    expect(await out(p, 'connections')).toBe('7.5');
    await p.getByRole('button', { name: 'Lower Connections' }).click();
    expect(await out(p, 'connections')).toBe('7');
    await f.click();
    await f.fill('12');
    await p.keyboard.press('Escape');
    expect(await out(p, 'connections')).toBe('7');
    await expect(f.inputValue()).resolves.toBe('7');
    await f.click();
    await f.fill('nonsense');
    await p.keyboard.press('Enter');
    expect(await out(p, 'connections')).toBe('7');

    await p.getByRole('button', { name: 'Raise Strength' }).click();
    expect(await out(p, 'strength')).toBe('1.35');
    await field(p, 'Strength').click();
    await field(p, 'Strength').fill('0,255');
    await p.keyboard.press('Enter');
    expect(await out(p, 'strength')).toBe('0.255');
  });

  it('follows the pointer on the track while pressed', async () => {
    const p = await gallery();
    const t = (await p.getByRole('slider', { name: 'Connections' }).boundingBox())!;
    expect(t.width).toBe(144);
    // position = (x − left − 6) / 132; value = 1 + position × 31
    await p.mouse.move(t.x + 6, t.y + 10);
    await p.mouse.down();
    expect(await out(p, 'connections')).toBe('1');
    await p.mouse.move(t.x + 6 + 66, t.y + 10);
    expect(await out(p, 'connections')).toBe('17');
    await p.mouse.move(t.x + 400, t.y + 40);
    expect(await out(p, 'connections')).toBe('32');
    await p.mouse.up();
    await p.mouse.move(t.x + 20, t.y + 10);
    expect(await out(p, 'connections')).toBe('32');
    // The drawn knob glides to its place and rests there.
    await p.clock.runFor(2000);
    const knob = (await box(p, '.slider .knob'))!;
    expect(knob.x + knob.width / 2).toBeCloseTo(t.x + 6 + 132, 0);
  });
});

describe('Switch', () => {
  it('flips on click and Space, and a disabled one does not react', async () => {
    const p = await gallery();
    const s = p.getByRole('switch', { name: 'Fast streaming' });
    await s.click();
    expect(await out(p, 'on')).toBe('true');
    await expect(s.getAttribute('aria-checked')).resolves.toBe('true');
    await s.focus();
    await p.keyboard.press('Space');
    expect(await out(p, 'on')).toBe('false');
    const locked = p.getByRole('switch', { name: 'Locked' });
    await locked.click({ force: true });
    expect(await out(p, 'off')).toBe('true');
    expect(await locked.evaluate((e) => getComputedStyle(e).opacity)).toBe('0.4');
  });

  it('stretches its knob while held and springs back on release', async () => {
    const p = await gallery();
    const s = p.getByRole('switch', { name: 'Fast streaming' });
    const knob = s.locator('.knob');
    const width = async () => Number(await knob.getAttribute('width'));
    const b = (await s.boundingBox())!;
    await p.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
    await p.mouse.down();
    await p.clock.runFor(500);
    expect(await width()).toBeCloseTo(18.24, 1);
    await p.mouse.up();
    await p.clock.runFor(1000);
    expect(await width()).toBe(16);
    expect(Number(await knob.getAttribute('x'))).toBeCloseTo(26, 1); // centred at 12 + 22 when on
  });
});

describe('ProgressBar', () => {
  it('fills completely at 130 and scans without a value', async () => {
    const p = await gallery();
    const full = p.locator('#bar-full [role="progressbar"]');
    await expect(full.getAttribute('aria-valuenow')).resolves.toBe('100');
    const track = (await full.boundingBox())!;
    const fill = (await box(p, '#bar-full .fill'))!;
    expect(fill.width).toBeCloseTo(track.width, 0);
    const scan = p.locator('#bar-scan [role="progressbar"]');
    expect(await scan.getAttribute('aria-valuenow')).toBeNull();
    expect(await p.locator('#bar-scan .scan').count()).toBe(1);
    await expect(p.getByRole('progressbar', { name: 'Download' }).getAttribute('aria-valuenow')).resolves.toBe('43');
    expect(await p.getByRole('progressbar', { name: 'Checking files' }).count()).toBe(1);
    expect(await p.locator('#bar-part .stripes').count()).toBe(1);
  });
});

describe('PopoverMenu', () => {
  it('opens on click, closes on a choice, Escape, a press outside and a resize', async () => {
    const p = await gallery();
    const trigger = p.locator('[aria-haspopup="menu"]');
    await trigger.click();
    const menu = p.getByRole('menu', { name: 'Account' });
    await expect(trigger.getAttribute('aria-expanded')).resolves.toBe('true');
    expect((await menu.boundingBox())!.width).toBeGreaterThanOrEqual(224);
    await menu.getByRole('menuitem', { name: 'Two' }).click();
    expect(await out(p, 'picked')).toBe('two');
    const closed = () => waitFor(() => p.getByRole('menu').count(), (n) => n === 0);
    await closed();

    await trigger.click();
    await p.keyboard.press('Escape');
    await closed();
    expect(await p.evaluate(() => document.activeElement?.getAttribute('aria-haspopup'))).toBe('menu');

    await trigger.click();
    await p.mouse.click(900, 600);
    await closed();
    await trigger.click();
    await trigger.click();
    await closed();
    await trigger.click();
    await p.setViewportSize({ width: 1000, height: 680 });
    await closed();
  });
});

describe('PopoverMenu from the keyboard', () => {
  it('takes the focus in, moves with the arrows, chooses with Enter, and Escape and Tab close it', async () => {
    const p = await gallery();
    const trigger = p.locator('[aria-haspopup="menu"]');
    const closed = () => waitFor(() => p.getByRole('menu').count(), (n) => n === 0);
    const onTrigger = async () => expect(await focused(p)).toBe('Closed');
    await trigger.focus();
    await p.keyboard.press('Enter');
    await waitFor(() => focused(p), (t) => t === 'One');
    for (const [key, item] of [['ArrowDown', 'Two'], ['ArrowDown', 'One'], ['ArrowUp', 'Two'], ['Home', 'One'], ['End', 'Two']] as const) {
      await p.keyboard.press(key);
      expect(await focused(p), key).toBe(item);
    }
    await p.keyboard.press('Enter');
    expect(await out(p, 'picked')).toBe('two');
    await closed();
    await onTrigger();

    // Arrow Up opens on the last item; Tab and Shift+Tab close the menu and leave the focus on the trigger.
    for (const [open, first, close] of [['ArrowUp', 'Two', 'Tab'], ['ArrowDown', 'One', 'Shift+Tab'], ['Space', 'One', 'Escape']] as const) {
      await p.keyboard.press(open);
      await waitFor(() => focused(p), (t) => t === first);
      await p.keyboard.press(close);
      await closed();
      await onTrigger();
    }
    expect(await out(p, 'picked')).toBe('two');
  });
});

describe('tooltip', () => {
  const tip = (p: Page) => p.getByRole('tooltip');

  it('describes its control while shown, and Escape closes it', async () => {
    const p = await gallery();
    const described = () =>
      p.locator('#tip-b').evaluate((b) => {
        const ids = b.getAttribute('aria-describedby');
        const d = ids === null ? null : document.getElementById(ids);
        return d === null ? ids : [d.getAttribute('role'), d.textContent];
      });
    expect(await described()).toBeNull();
    await p.locator('#tip-change').focus();
    await p.keyboard.press('Shift+Tab');
    await p.keyboard.press('Shift+Tab');
    await waitFor(described, (d) => d !== null);
    expect(await described()).toEqual(['tooltip', 'Second']);
    await p.keyboard.press('Escape');
    await waitFor(() => tip(p).count(), (n) => n === 0);
    expect(await described()).toBeNull();
    expect(await p.evaluate(() => document.activeElement?.id)).toBe('tip-b');

    await p.hover('#tip-a');
    await p.clock.runFor(100);
    await waitFor(() => tip(p).count(), (n) => n === 1);
    await p.keyboard.press('Escape');
    await waitFor(() => tip(p).count(), (n) => n === 0);
  });

  it('stays inside the window near its edges, its arrow at its control', async () => {
    const p = await gallery();
    for (const id of ['edge-right', 'edge-left', 'edge-top']) {
      await p.mouse.move(900, 600);
      await p.clock.runFor(400);
      await p.hover(`#${id}`);
      await p.clock.runFor(100);
      await waitFor(() => tip(p).count(), (n) => n === 1);
      await p.clock.runFor(500);
      const b = (await tip(p).boundingBox())!;
      expect(b.x, id).toBeGreaterThanOrEqual(0);
      expect(b.y, id).toBeGreaterThanOrEqual(0);
      expect(b.x + b.width, id).toBeLessThanOrEqual(WINDOW.width);
      expect(b.y + b.height, id).toBeLessThanOrEqual(WINDOW.height);
    }
    // The last one shown (above the top edge's control) was pushed down; the one at the right edge was
    // pushed left: its arrow still points at its control.
    await p.mouse.move(900, 600);
    await p.clock.runFor(400);
    await p.hover('#edge-right');
    await p.clock.runFor(600);
    const owner = await box(p, '#edge-right');
    // The tooltip's size reaches its layer through a resize observer, in the browser's own time, and its
    // place follows: on a busy machine that can come after the clock has run, so wait for the place.
    // It fails with the arrow's last centre when that never comes within the control.
    await waitFor(
      async () => {
        await p.clock.runFor(20);
        const arrow = await box(p, '.tooltip .arrow');
        return arrow.x + arrow.width / 2;
      },
      (centre) => centre > owner.x && centre < owner.x + owner.width,
    );
  });

  it('shows after 100 ms, never for an empty text, and at once while warm', async () => {
    const p = await gallery();
    await p.hover('#tip-empty');
    await p.clock.runFor(500);
    expect(await tip(p).count()).toBe(0);

    await p.hover('#tip-a');
    await p.clock.runFor(90);
    expect(await tip(p).count()).toBe(0);
    await p.clock.runFor(10);
    await expect(tip(p).textContent()).resolves.toBe('First');
    const a = (await box(p, '#tip-a'))!;
    const first = (await tip(p).boundingBox())!;
    expect(first.y + first.height).toBeLessThanOrEqual(a.y - 7);
    expect(first.x + first.width / 2).toBeCloseTo(a.x + a.width / 2, 0);

    // Straight on to the next control: shown at once, gliding there.
    await p.hover('#tip-b');
    await expect(tip(p).textContent()).resolves.toBe('Second');
    await p.clock.runFor(2000);
    const b = (await box(p, '#tip-b'))!;
    const second = (await tip(p).boundingBox())!;
    expect(second.x).toBeCloseTo(b.x + b.width + 8, 0);

    // After a longer pause it waits its 100 ms again.
    await p.mouse.move(900, 600);
    await waitFor(() => tip(p).count(), (n) => n === 0);
    await p.clock.runFor(400);
    await p.hover('#tip-a');
    expect(await tip(p).count()).toBe(0);
    await p.clock.runFor(100);
    await expect(tip(p).textContent()).resolves.toBe('First');
  });

  it('hides on a wheel turn, a press, and a resize, and follows a changed text', async () => {
    const p = await gallery();
    const showA = async () => {
      await p.mouse.move(900, 600);
      await p.clock.runFor(400);
      await p.hover('#tip-a');
      await p.clock.runFor(100);
      await waitFor(() => tip(p).count(), (n) => n === 1);
    };
    const gone = () => waitFor(() => tip(p).count(), (n) => n === 0);
    await showA();
    await p.mouse.wheel(0, 40);
    await gone();
    await showA();
    await p.mouse.down();
    await p.mouse.up();
    await gone();
    await showA();
    await p.setViewportSize({ width: 1000, height: 680 });
    await gone();

    await showA();
    await p.locator('#tip-change').evaluate((b: HTMLButtonElement) => b.click());
    await p.clock.runFor(20);
    await waitFor(() => tip(p).textContent(), (t) => t === 'Changed');
  });

  it('shows at once for keyboard focus', async () => {
    const p = await gallery();
    await p.locator('#tip-change').focus();
    await p.keyboard.press('Shift+Tab');
    await p.keyboard.press('Shift+Tab');
    await expect(p.evaluate(() => document.activeElement?.id)).resolves.toBe('tip-b');
    await expect(tip(p).textContent()).resolves.toBe('Second');
  });
});

describe('reduced motion', () => {
  // Each motion: what starts it, and what shows where the moving part is drawn.
  const motions: [string, (p: Page) => Promise<void>, (p: Page) => Promise<string | null>][] = [
    ['the switch knob', (p) => p.getByRole('switch', { name: 'Fast streaming' }).click(), (p) =>
      p.getByRole('switch', { name: 'Fast streaming' }).locator('.knob').getAttribute('x')],
    ['the slider knob', async (p) => {
      await p.getByRole('slider', { name: 'Connections' }).focus();
      await p.keyboard.press('Home');
    }, (p) => p.locator('.slider .knob').first().evaluate((k: HTMLElement) => k.style.left)],
    ['the tooltip glide', async (p) => {
      await p.hover('#tip-a');
      await p.clock.runFor(100);
      await waitFor(() => p.getByRole('tooltip').count(), (n) => n === 1);
      await p.hover('#tip-b');
    }, (p) => p.locator('.tooltip-layer .anchor').evaluate((a: HTMLElement) => `${a.style.left} ${a.style.top}`)],
  ];

  /** Where the part is drawn on each of a few animation frames, then where it rests. */
  async function frames(p: Page, where: (p: Page) => Promise<string | null>) {
    const seen = [await where(p)];
    for (let i = 0; i < 6; i++) {
      await p.clock.runFor(16);
      seen.push(await where(p));
    }
    await p.clock.runFor(3000);
    return { seen, rest: await where(p) };
  }

  it.each(motions)('%s jumps to its end at once', async (_name, start, where) => {
    const p = await gallery(true);
    await start(p);
    const { seen, rest } = await frames(p, where);
    expect(seen).toEqual(seen.map(() => rest));
  });

  it.each(motions)('%s moves over frames without the wish', async (_name, start, where) => {
    const p = await gallery(false);
    await start(p);
    const { seen, rest } = await frames(p, where);
    expect(new Set(seen).size).toBeGreaterThan(2);
    expect(seen.at(-1)).not.toBe(rest);
  });
});

describe('scrollFade', () => {
  it('fades the edges it can still scroll towards', async () => {
    const p = await gallery();
    const strengths = () =>
      p.locator('#scroller').evaluate((e) => [e.style.getPropertyValue('--fade-top'), e.style.getPropertyValue('--fade-bottom')]);
    expect(await strengths()).toEqual(['0', '1']);
    await p.locator('#scroller').evaluate((e) => (e.scrollTop = 15));
    await waitFor(strengths, (s) => s[0] === '0.5');
    await p.locator('#scroller').evaluate((e) => (e.scrollTop = e.scrollHeight));
    await waitFor(strengths, (s) => s[0] === '1' && s[1] === '0');
    await p.click('#more-rows');
    await waitFor(strengths, (s) => s[0] === '0' && s[1] === '0');
  });
});

import { describe, expect, it } from 'vitest';
import {
  envName,
  formatDuration,
  formatElapsed,
  formatRate,
  formatSize,
  langName,
  scopeName,
  stageText,
  toOptions,
} from '../../../src/lib/format';

describe('formatters', () => {
  const now = Date.UTC(2026, 0, 1, 12, 0, 0);
  const ago = (seconds: number) => now / 1000 - seconds;

  it.each([
    ['formatSize', () => formatSize(512), '512 KB'],
    ['formatSize', () => formatSize(1023.4), '1023 KB'],
    ['formatSize', () => formatSize(0), '0 KB'],
    ['formatSize', () => formatSize(1024), '1.0 MB'],
    ['formatSize', () => formatSize(1536), '1.5 MB'],
    ['formatSize', () => formatSize(99.96 * 1024), '100.0 MB'],
    ['formatSize', () => formatSize(153600), '150 MB'],
    ['formatSize', () => formatSize(1024 * 1024 - 1), '1024 MB'],
    ['formatSize', () => formatSize(2621440), '2.50 GB'],
    ['formatRate', () => formatRate(2048), '2.0 MB/s'],
    ['formatRate', () => formatRate(300), '300 KB/s'],
    ['formatDuration', () => formatDuration(65), '1:05'],
    ['formatDuration', () => formatDuration(3725), '1:02:05'],
    ['formatDuration', () => formatDuration(-3), '0:00'],
    ['formatDuration', () => formatDuration(59.6), '1:00'],
    ['formatDuration', () => formatDuration(3600), '1:00:00'],
    ['formatElapsed', () => formatElapsed(ago(59), now), 'now'],
    ['formatElapsed', () => formatElapsed(ago(60), now), '1m'],
    ['formatElapsed', () => formatElapsed(ago(59 * 60 + 59), now), '59m'],
    ['formatElapsed', () => formatElapsed(ago(61 * 60), now), '1h 1m'],
    ['formatElapsed', () => formatElapsed(ago(120 * 60), now), '2h'],
    ['formatElapsed', () => formatElapsed(ago(-600), now), 'now'],
  ])('%s gives its text (%#)', (_rule, run, text) => {
    expect(run()).toBe(text);
  });
});

describe('vocabularies', () => {
  it('lists the display texts in the launcher order', () => {
    expect(toOptions(envName)).toEqual([
      { value: 'production', label: 'Production' },
      { value: 'stablebuild', label: 'Stablebuild' },
      { value: 'bigfeature', label: 'Bigfeature' },
      { value: 'dailybuild', label: 'Dailybuild' },
      { value: 'splitdings', label: 'Splitdings' },
    ]);
    expect(toOptions(scopeName).map((o) => o.label)).toEqual(['Essentials', 'Full Game', 'Everything']);
    expect(Object.keys(langName)).toEqual([
      'bg', 'cs', 'de', 'el', 'en', 'es', 'fr', 'hu', 'it', 'pl', 'pt', 'ro', 'ru', 'sk', 'tr',
    ]);
    expect(langName.pt).toBe('Português');
    expect(Object.entries(stageText)).toEqual([
      ['connecting', 'Connecting'],
      ['installing', 'Updating the client'],
      ['indexing', 'Checking files'],
      ['required', 'Downloading essentials'],
      ['optional', 'Downloading the game'],
      ['loose', 'Downloading extras'],
      ['ready', 'Up to date'],
      ['paused', 'Paused'],
      ['failed', 'Download failed'],
    ]);
  });
});

// The play bar's state machine and texts, from the store's fields.
import { describe, expect, it } from 'vitest';
import type { Client, Stage, WorldRow } from '../../../../src/lib/bindings';
import {
  barLabel,
  barLook,
  barState,
  barSubLine,
  statusLine,
  type BarInput,
  type BarState,
} from '../../../../src/lib/views/servers/playbar';
import { prep, progress } from '../../support/records';

const A: WorldRow = { host: 'a.example', name: 'Alpha', region: 'Europe', group: 'PVE', active: true, visited: true };
const B: WorldRow = { host: 'b.example', name: 'Beta', region: 'Europe', group: 'PVP', active: false, visited: false };
const NOW = Date.UTC(2026, 0, 5, 10, 0, 0);
const game = (world: WorldRow, minutesAgo = 61): Client => ({
  pid: 7,
  user: 'bob',
  world: world.host,
  worldName: world.name,
  env: 'production',
  started: NOW / 1000 - minutesAgo * 60,
});
const DOWNLOADING = new Set<Stage>(['indexing', 'required', 'optional', 'loose']);

/** A signed-in account on world A with nothing running; `over` changes what a case needs. */
function input(over: Partial<BarInput> = {}): BarInput {
  const base: BarInput = {
    prep: prep('ready', true),
    progress: null,
    running: null,
    selected: 'bob',
    busy: null,
    worlds: [A, B],
    world: A.host,
    current: A,
    acting: null,
    queued: false,
    downloading: false,
    percent: 100,
    eta: null,
  };
  const i = { ...base, ...over };
  if (!('downloading' in over)) i.downloading = i.prep !== null && DOWNLOADING.has(i.prep.stage);
  return i;
}

describe('the play bar', () => {
  const states: [string, Partial<BarInput>, BarState, string][] = [
    ['no account', { selected: null, busy: 'signIn' }, 'add', 'Add account'],
    ['a sign-in in flight', { busy: 'signIn', worlds: [] }, 'signingIn', 'Signing in'],
    ['no world list', { worlds: [], world: null, current: null }, 'signIn', 'Sign in'],
    ['a play in flight', { busy: 'play', prep: prep('required') }, 'launching', 'Starting the game'],
    ['its game being stopped', { running: game(A), acting: 7 }, 'restarting', 'Restarting'],
    ['another game being stopped', { running: game(A), acting: 8 }, 'running', 'Show game'],
    ['no world chosen', { world: null, current: null }, 'pick', 'Pick a server'],
    ['a world chosen', {}, 'play', 'Play'],
    ['its game on the chosen world', { running: game(A) }, 'running', 'Show game'],
    ['its game on another world', { running: game(A), world: B.host, current: B }, 'switch', 'Play on Beta'],
    ['a chosen world off the list', { running: game(A), world: 'gone', current: null }, 'switch', 'Play on this server'],
    ['a paused download', { prep: prep('paused'), percent: 42.7 }, 'paused', 'Download paused'],
    ['a paused rest that allows play', { prep: prep('paused', true) }, 'play', 'Play'],
    ['a failed download', { prep: prep('failed') }, 'failed', 'Download failed'],
    ['a download under way', { prep: prep('required'), percent: 10 }, 'prepare', 'Downloading essentials'],
    ['no preparation yet', { prep: null, percent: null }, 'prepare', 'Starting'],
  ];

  it.each(states)('%s', (_name, over, state, label) => {
    const i = input(over);
    expect(barState(i)).toBe(state);
    expect(barLabel(state, i)).toBe(label);
  });

  const subs: [string, Partial<BarInput>, string | null][] = [
    ['switch names the game it closes', { running: game(A), world: B.host, current: B }, 'Closes the game on Alpha'],
    ['running says where and how long', { running: game(A, 61) }, 'On Alpha for 1h 1m'],
    ['launching', { busy: 'play' }, 'Checking the session'],
    ['a queued play', { prep: prep('required'), queued: true, percent: 5 }, 'The game starts once the files are in'],
    ['play during the rest', { prep: prep('optional', true), percent: 60 }, 'The rest downloads in the background'],
    [
      'speed and time left',
      { prep: prep('required'), progress: progress(1024, 4096, 2048), percent: 25, eta: 65 },
      '2.0 MB/s, 1:05 left',
    ],
    ['speed without a time left', { prep: prep('required'), progress: progress(0, 0, 512), eta: null }, '512 KB/s'],
    ['no speed, no line', { prep: prep('required'), progress: progress(10, 100, 0), percent: 10 }, null],
    ['plain play', {}, null],
  ];

  it.each(subs)('sub line: %s', (_name, over, text) => {
    const i = input(over);
    expect(barSubLine(barState(i), i, NOW)).toBe(text);
  });

  const lines: [string, Partial<BarInput>, string, string | null][] = [
    ['nothing before the first prep', { prep: null }, 'none', null],
    ['the error of a failed download', { prep: prep('failed', false, 'no content mirror is usable') }, 'error', 'no content mirror is usable'],
    ['a failed download without an error', { prep: prep('failed') }, 'error', 'The download stopped'],
    ['ready', {}, 'done', 'Files up to date'],
    [
      'the rest while play is possible',
      { prep: prep('optional', true), progress: progress(600, 1000, 2048), percent: 60.9 },
      'rest',
      'rest 60%, 2.0 MB/s',
    ],
    ['the rest without a known share', { prep: prep('loose', true), percent: null }, 'rest', 'rest '],
    ['sizes while downloading', { prep: prep('required'), progress: progress(1536, 2621440, 0), percent: 0.1 }, 'text', '1.5 MB of 2.50 GB'],
    ['paused at a share', { prep: prep('paused'), percent: 42.7 }, 'text', 'Paused at 42%'],
    ['paused at an unknown share', { prep: prep('paused'), percent: null }, 'text', 'Paused at --'],
    ['the stage when the button says something else', { prep: prep('installing'), busy: 'play' }, 'text', 'Updating the client'],
    ['nothing when the button shows the stage', { prep: prep('installing'), percent: null }, 'none', null],
  ];

  it.each(lines)('status line: %s', (_name, over, kind, text) => {
    const i = input(over);
    const line = statusLine(barState(i), i);
    expect(line.kind).toBe(kind);
    expect('text' in line ? line.text : null).toBe(text);
  });

  it('waits without a number, shows spinners while something runs, and calls to action only where it can', () => {
    const look = (over: Partial<BarInput>) => barLook(barState(input(over)), input(over));
    expect(look({ prep: prep('connecting'), percent: null })).toEqual({ waiting: true, spinner: false, cta: false, disabled: true });
    expect(look({ prep: prep('indexing'), percent: 0 }).waiting).toBe(false);
    expect(look({ prep: prep('installing'), percent: 0 }).waiting).toBe(true);
    expect(look({ busy: 'signIn', worlds: [] })).toEqual({ waiting: false, spinner: true, cta: true, disabled: true });
    expect(look({ world: null, current: null })).toEqual({ waiting: false, spinner: false, cta: true, disabled: true });
    expect(look({})).toEqual({ waiting: false, spinner: false, cta: true, disabled: false });
    expect(look({ running: game(A) })).toEqual({ waiting: false, spinner: false, cta: false, disabled: false });
    expect(look({ prep: prep('paused') }).cta).toBe(false);
    expect(look({ prep: prep('failed') }).disabled).toBe(false);
  });
});

// Records the launcher sends, built small for tests of the store and of the page.
import type { Prep, Progress, Stage } from '../../../src/lib/bindings';

export const prep = (stage: Stage, canPlay = false, error: string | null = null): Prep => ({
  env: 'production',
  stage,
  mirror: null,
  error,
  canPlay,
});

export const progress = (kibDone: number, kibTotal: number, kibPerSec = 0): Progress => ({
  kibDone,
  kibTotal,
  filesDone: 0,
  filesTotal: 0,
  linked: 0,
  failed: 0,
  kibPerSec,
});

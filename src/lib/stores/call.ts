// The one way an action runs a command: mark the action while the command is in flight, clear the mark
// whatever happens, and turn a command error into an error toast unless the action handles it itself.
import type { CommandError, Result } from '../bindings';
import { errorText, type Toasts } from './toasts.svelte';

export type Answer<T> = Result<T, CommandError>;

export interface CallOptions {
  /** Told true before the command is sent and false once it answered or threw. */
  pending?: (inFlight: boolean) => void;
  /** Handles a command error in place of the error toast; "quiet" ignores it. */
  onError?: ((error: CommandError) => void) | 'quiet';
}

export async function call<T>(
  toasts: Toasts,
  command: () => Promise<Answer<T>>,
  options: CallOptions = {},
): Promise<Answer<T>> {
  options.pending?.(true);
  let answer: Answer<T>;
  try {
    answer = await command();
  } finally {
    options.pending?.(false);
  }
  if (answer.status === 'error') {
    if (options.onError === undefined) toasts.show(errorText(answer.error), true);
    else if (options.onError !== 'quiet') options.onError(answer.error);
  }
  return answer;
}

/**
 * For the commands that answer plainly and reject when the host refuses them: any rejection, a script error
 * included, becomes a local command error, so an action shows it as a toast instead of failing.
 */
export async function settle<T>(answer: Promise<T>): Promise<Answer<T>> {
  try {
    return { status: 'ok', data: await answer };
  } catch (e) {
    return { status: 'error', error: { kind: 'local', message: errorText(e) } };
  }
}

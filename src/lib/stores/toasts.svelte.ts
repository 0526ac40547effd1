// The short messages in the window's corner. Each toast lives its own TOAST_MS, however many are shown.
export const TOAST_MS = 4200;

export interface Toast {
  id: number;
  error: boolean;
  text: string;
}

/** A readable text for anything a command or the bridge may throw or answer. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message || String(error);
  if (error !== null && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

export class Toasts {
  /** The shown toasts, oldest first. */
  list = $state.raw<Toast[]>([]);

  #count = 0;

  show(text: string, error = false): void {
    const id = ++this.#count;
    this.list = [...this.list, { id, error, text }];
    setTimeout(() => {
      this.list = this.list.filter((t) => t.id !== id);
    }, TOAST_MS);
  }
}

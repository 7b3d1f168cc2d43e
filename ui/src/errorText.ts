// Turns a failed command into the short text a page shows: the backend's
// own message when the native side wrapped one, else the text itself.
export const FALLBACK_ERROR_TEXT = '操作失败';

function textOf(error: unknown): string | null {
  if (typeof error === 'string') return error;
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return null;
}

export function errorText(error: unknown): string {
  const text = textOf(error);
  if (text === null) return FALLBACK_ERROR_TEXT;
  const rpc = /RPC error: ([^\r\n]+)/.exec(text);
  if (rpc) return rpc[1];
  const quoted = /message: "([^"]+)"/.exec(text);
  if (quoted) return quoted[1];
  return text === '' ? FALLBACK_ERROR_TEXT : text;
}

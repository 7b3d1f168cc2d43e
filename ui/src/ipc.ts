// The one road from the interface to the native side: a command name and
// one object of arguments, answered by a text or rejected with a text.
//
// The desktop host injects `__ZARVIK_IPC__` into the top frame before the
// page's scripts run; nothing else in the page talks to it.

export type InvokeArgs = Record<string, unknown>;

export interface IpcChannel {
  invoke(cmd: string, args: InvokeArgs): Promise<string>;
}

declare global {
  // eslint-disable-next-line no-var
  var __ZARVIK_IPC__: IpcChannel | undefined;
}

export const CHANNEL_UNAVAILABLE = 'IPC channel unavailable';

// Keys whose value is undefined are left out, so the native side sees them
// as absent; null stays null (an optional argument treats both alike).
function withoutUndefined(args: InvokeArgs): InvokeArgs {
  const out: InvokeArgs = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

// Resolves with the command's reply text; rejects with the failure text
// itself (a string, never an Error), as the native side sent it.
export function invoke(cmd: string, args?: InvokeArgs): Promise<string> {
  const channel = globalThis.__ZARVIK_IPC__;
  if (!channel) return Promise.reject(CHANNEL_UNAVAILABLE);
  return channel.invoke(cmd, withoutUndefined(args ?? {}));
}

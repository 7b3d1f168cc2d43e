import { afterEach, describe, expect, it, vi } from 'vitest';
import { CHANNEL_UNAVAILABLE, invoke, type IpcChannel } from './ipc';

function install(impl: IpcChannel['invoke']) {
  const spy = vi.fn(impl);
  globalThis.__ZARVIK_IPC__ = { invoke: spy };
  return spy;
}

afterEach(() => {
  delete globalThis.__ZARVIK_IPC__;
});

describe('invoke', () => {
  it('resolves with the reply text unchanged, JSON or not', async () => {
    install(async (cmd) => (cmd === 'get_app_info' ? '{"app_name":"x"}' : 'URL opened'));
    await expect(invoke('get_app_info')).resolves.toBe('{"app_name":"x"}');
    await expect(invoke('open_url', { url: 'https://a.example/' })).resolves.toBe('URL opened');
  });

  it('sends an empty object when no arguments are given', async () => {
    const spy = install(async () => 'ok');
    await invoke('vpn_status');
    expect(spy).toHaveBeenCalledWith('vpn_status', {});
  });

  it('leaves undefined keys out and keeps null ones', async () => {
    const spy = install(async () => 'ok');
    await invoke('get_node_information', { area: undefined, jwtToken: null, x: 0 });
    expect(spy).toHaveBeenCalledWith('get_node_information', { jwtToken: null, x: 0 });
  });

  it('rejects with the failure text itself', async () => {
    install(() => Promise.reject('Command nope not found'));
    await expect(invoke('nope')).rejects.toBe('Command nope not found');
  });

  it('rejects when the page runs outside the desktop host', async () => {
    await expect(invoke('greet', { name: 'a' })).rejects.toBe(CHANNEL_UNAVAILABLE);
  });
});

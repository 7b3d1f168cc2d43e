// The command client against a scripted stand-in of the channel: what goes
// on the wire, what comes back, and when the client signs out.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { JsonRpcClient } from './jsonrpcClient';

type Script = Record<string, (args: Record<string, unknown>) => string | Promise<string>>;
interface Call {
  cmd: string;
  args: Record<string, unknown>;
  stored: string | null; // local storage "jwt" when the call went out
  held: string | null; // the client's token when the call went out
}

let calls: Call[];
let unauthorizedEvents: number;
let store: Map<string, string>;
let client: JsonRpcClient;

function fakeStorage(): Storage {
  return {
    getItem: (k) => store.get(k) ?? null,
    setItem: (k, v) => void store.set(k, String(v)),
    removeItem: (k) => void store.delete(k),
    clear: () => store.clear(),
    key: () => null,
    get length() {
      return store.size;
    },
  };
}

// A fresh page: storage as given, a new client, the channel answering from
// the script (an unscripted command answers "ok").
function start(script: Script, storedJwt?: string) {
  store = new Map(storedJwt ? [['jwt', storedJwt]] : []);
  vi.stubGlobal('localStorage', fakeStorage());
  const events = new EventTarget();
  unauthorizedEvents = 0;
  events.addEventListener('unauthorized', () => unauthorizedEvents++);
  vi.stubGlobal('dispatchEvent', (e: Event) => events.dispatchEvent(e));
  calls = [];
  globalThis.__ZARVIK_IPC__ = {
    invoke: async (cmd, args) => {
      calls.push({ cmd, args, stored: store.get('jwt') ?? null, held: client?.getJwt() ?? null });
      const answer = script[cmd];
      return answer ? answer(args) : 'ok';
    },
  };
  JsonRpcClient.instance = undefined;
  client = JsonRpcClient.getInstance();
}

const reject = (text: string) => () => Promise.reject(text);

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  delete globalThis.__ZARVIK_IPC__;
});

describe('jsonrpcClient', () => {
  it('is one instance per page, reading the stored token', () => {
    start({}, 'stored-jwt');
    expect(JsonRpcClient.getInstance()).toBe(client);
    expect(JsonRpcClient.instance).toBe(client);
    expect(client.getJwt()).toBe('stored-jwt');
    expect(client.isLoggedIn()).toBe(true);
  });

  it('adds jwtToken to the node and user-information commands only', async () => {
    start({ get_all_nodes_information: () => '[]', get_user_info: () => '{}', get_node_information: () => '{}', get_app_config: () => '{"configs":[]}' }, 't1');
    await client.getUserInfo();
    await client.getNodeInformation();
    await client.getAllNodesInformation();
    await client.getAppConfig('webview');
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([
      ['get_user_info', { jwtToken: 't1' }],
      ['get_node_information', { jwtToken: 't1' }],
      ['get_all_nodes_information', {}],
      ['get_app_config', { category: 'webview' }],
    ]);
  });

  it('sends no jwtToken when no token is held', async () => {
    start({ get_user_info: () => '{}' });
    await client.getUserInfo();
    expect(calls[0].args).toEqual({});
  });

  it('sends each command with its arguments as listed', async () => {
    start({
      get_verification_code: () => '{"captcha_id":"c","captcha_image":"i"}',
      send_email_verification: () => '{"success":true,"message":"","expires_in":300}',
      login: () => '{"success":false}',
      register: () => '{"success":false}',
      check_version: () => '{"needs_update":false}',
      get_app_info: () => '{"app_name":"Zarvik加速器"}',
    });
    await client.getVerificationCode();
    await client.sendEmailVerification({ email: 'e@x.cn', captcha_id: 'c', captcha_code: 'k' });
    await client.login({ email: 'e@x.cn', password: 'pw1234', captcha_id: 'c', captcha_code: 'k' });
    await client.register({ email: 'e@x.cn', password: 'pw1234', verify_code: '9' });
    await client.register({ email: 'e@x.cn', password: 'pw1234', verify_code: '9', invite_code: 'inv' });
    await client.checkVersion({ platform: 'macos', current_version: '0.0.1' });
    await client.getAppInfo();
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([
      ['get_verification_code', {}],
      ['send_email_verification', { params: { email: 'e@x.cn', captcha_id: 'c', captcha_code: 'k' } }],
      ['login', { params: { email: 'e@x.cn', password: 'pw1234', captcha_id: 'c', captcha_code: 'k' } }],
      ['register', { params: { email: 'e@x.cn', password: 'pw1234', verify_code: '9' } }],
      ['register', { params: { email: 'e@x.cn', password: 'pw1234', verify_code: '9', invite_code: 'inv' } }],
      ['check_version', { params: { platform: 'macos', current_version: '0.0.1' } }],
      ['get_app_info', {}],
    ]);
  });

  it('returns open_url\'s plain reply unchanged and parses the others', async () => {
    start({ open_url: () => 'URL opened', get_app_info: () => '{"app_version":"0.0.1"}' });
    await expect(client.invoke('open_url', { url: 'mailto:a@b.cn' })).resolves.toBe('URL opened');
    await expect(client.getAppInfo()).resolves.toEqual({ app_version: '0.0.1' });
  });

  it('rejects a reply that is not JSON without signing out', async () => {
    start({ get_user_info: () => 'UNAUTHORIZED but not JSON' }, 't1');
    await expect(client.getUserInfo()).rejects.toBeInstanceOf(SyntaxError);
    expect(unauthorizedEvents).toBe(0);
    expect(client.getJwt()).toBe('t1');
  });

  it.each([
    ['获取用户信息失败: RPC error: UNAUTHORIZED', true],
    ['获取节点信息失败: authorization header required', true],
    ['失败: token unauthorized', true],
    ['失败: Unauthorized', false],
    ['网络错误', false],
  ])('a rejection %j signs out: %s', async (text, signsOut) => {
    start({ get_user_info: reject(text) }, 't1');
    await expect(client.getUserInfo()).rejects.toBe(text);
    expect(unauthorizedEvents).toBe(signsOut ? 1 : 0);
    expect(client.getJwt()).toBe(signsOut ? null : 't1');
    expect(store.get('jwt') ?? null).toBe(signsOut ? null : 't1');
    const sync = calls.filter((c) => c.cmd === 'set_jwt_token');
    expect(sync.map((c) => c.args)).toEqual(signsOut ? [{ token: null }] : []);
  });

  it('sends the direct commands past invoke: plain replies, own parse, never a sign-out', async () => {
    start({
      vpn_connect: () => 'conn-1',
      vpn_disconnect: () => '已断开连接',
      vpn_status: () => '{"connected":true,"connection_id":"conn-1"}',
      cleanup_on_exit: () => '清理完成',
    }, 't1');
    const params = { domain: 'd', port: '443', group_name: 'g', agent_protocol: 'ws', user_token: 'u', smart_mode: 'smart1' };
    await expect(client.vpnConnect(params)).resolves.toBe('conn-1');
    await expect(client.vpnDisconnect()).resolves.toBe('已断开连接');
    await expect(client.vpnStatus()).resolves.toEqual({ connected: true, connection_id: 'conn-1' });
    await expect(client.cleanupOnExit()).resolves.toBe('清理完成');
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([
      ['vpn_connect', { params }],
      ['vpn_disconnect', {}],
      ['vpn_status', {}],
      ['cleanup_on_exit', {}],
    ]);
  });

  it.each(['vpn_connect', 'vpn_disconnect', 'vpn_status', 'cleanup_on_exit', 'set_jwt_token'])(
    'a failure of %s never signs out',
    async (cmd) => {
      start({ [cmd]: reject('失败: UNAUTHORIZED unauthorized authorization header required') }, 't1');
      const run: Record<string, () => Promise<unknown>> = {
        vpn_connect: () => client.vpnConnect({} as never),
        vpn_disconnect: () => client.vpnDisconnect(),
        vpn_status: () => client.vpnStatus(),
        cleanup_on_exit: () => client.cleanupOnExit(),
        set_jwt_token: () => client.setJwt('t2'), // never rejects
      };
      await run[cmd]().catch(() => {});
      expect(unauthorizedEvents).toBe(0);
      expect(calls.filter((c) => c.cmd === 'set_jwt_token' && c.args.token === null)).toEqual([]);
    },
  );

  it('vpnStatus refuses a reply that is not JSON', async () => {
    start({ vpn_status: () => 'connected' });
    await expect(client.vpnStatus()).rejects.toBeInstanceOf(SyntaxError);
  });

  it('changes memory and storage before telling the native side, even when that fails', async () => {
    start({ set_jwt_token: reject('backend client gone') });
    await client.setJwt('t2');
    expect(calls[0]).toEqual({ cmd: 'set_jwt_token', args: { token: 't2' }, stored: 't2', held: 't2' });
    expect(client.getJwt()).toBe('t2');
    await client.clearJwt();
    expect(calls[1]).toEqual({ cmd: 'set_jwt_token', args: { token: null }, stored: null, held: null });
    expect(store.has('jwt')).toBe(false);
  });

  it('syncJwtToBackend sends the held token, and nothing without one', async () => {
    start({}, 't1');
    await client.syncJwtToBackend();
    start({});
    await client.syncJwtToBackend();
    expect(calls).toEqual([]);
    start({}, 't1');
    await client.syncJwtToBackend();
    expect(calls.map((c) => c.args)).toEqual([{ token: 't1' }]);
  });

  it.each([
    ['success false but a token', '{"success":false,"token":"t9"}', 't9'],
    ['success true and a token', '{"success":true,"token":"t8"}', 't8'],
    ['success true, empty token', '{"success":true,"token":""}', null],
  ])('login with %s', async (_n, reply, kept) => {
    start({ login: () => reply });
    await client.login({ email: 'e@x.cn', password: 'p', captcha_id: 'c', captcha_code: 'k' });
    expect(client.getJwt()).toBe(kept);
    expect(store.get('jwt') ?? null).toBe(kept);
    const sync = calls.filter((c) => c.cmd === 'set_jwt_token').map((c) => c.args);
    expect(sync).toEqual(kept ? [{ token: kept }] : []);
  });

  it('register stores a returned token like login', async () => {
    start({ register: () => '{"success":true,"token":"r1"}' });
    await client.register({ email: 'e@x.cn', password: 'p', verify_code: '1' });
    expect(store.get('jwt')).toBe('r1');
  });

  it.each([
    ['missing captcha_image', '{"captcha_id":"c"}'],
    ['an array', '[]'],
    ['null', 'null'],
  ])('getVerificationCode refuses %s', async (_n, reply) => {
    start({ get_verification_code: () => reply });
    await expect(client.getVerificationCode()).rejects.toThrow('验证码数据格式错误');
  });

  it('never writes a token or password to the console', async () => {
    const lines: unknown[][] = [];
    vi.spyOn(console, 'log').mockImplementation((...a) => void lines.push(a));
    vi.spyOn(console, 'error').mockImplementation((...a) => void lines.push(a));
    start({
      login: () => '{"success":true,"token":"SECRET-JWT"}',
      get_user_info: reject('RPC error: UNAUTHORIZED'),
      set_jwt_token: reject('native down'),
    });
    await client.login({ email: 'e@x.cn', password: 'SECRET-PW', captcha_id: 'c', captcha_code: 'k' });
    await client.syncJwtToBackend();
    await client.getUserInfo().catch(() => {});
    const text = JSON.stringify(lines);
    expect(text).not.toContain('SECRET-JWT');
    expect(text).not.toContain('SECRET-PW');
    expect(lines.length).toBeGreaterThan(0);
  });
});

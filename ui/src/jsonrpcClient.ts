// The interface's one command client: every page reaches the native side
// through it. It keeps the sign-in token (memory and local storage "jwt"),
// keeps the native backend client's copy in step, and turns a refused token
// into the window event "unauthorized", which the root answers by signing
// out. Console lines never carry a token, a password or an e-mail code.
import { invoke as channelInvoke, type InvokeArgs } from './ipc';
import { isUnauthorizedError } from './unauthorized';
import type {
  AppConfigReply,
  AppInfo,
  AuthReply,
  CaptchaReply,
  CheckVersionParams,
  EmailVerificationParams,
  EmailVerificationReply,
  LoginParams,
  NodeInfo,
  RegisterParams,
  UserInfo,
  VersionVerdict,
  VpnConnectParams,
  VpnStatus,
} from './commandTypes';

export { errorText } from './errorText';

export const JWT_STORAGE_KEY = 'jwt';
export const UNAUTHORIZED_EVENT = 'unauthorized';

// The commands whose backend method needs the sign-in token.
const TOKEN_COMMANDS = new Set(['get_node_information', 'get_user_info']);
// Replies that are plain text, not JSON.
const PLAIN_REPLY_COMMANDS = new Set(['open_url']);

function storage(): Storage | undefined {
  return globalThis.localStorage;
}

function hasCaptchaKeys(reply: unknown): reply is CaptchaReply {
  return typeof reply === 'object' && reply !== null && 'captcha_id' in reply && 'captcha_image' in reply;
}

export class JsonRpcClient {
  static instance: JsonRpcClient | undefined;

  static getInstance(): JsonRpcClient {
    if (!JsonRpcClient.instance) JsonRpcClient.instance = new JsonRpcClient();
    return JsonRpcClient.instance;
  }

  private jwt: string | null;

  private constructor() {
    this.jwt = storage()?.getItem(JWT_STORAGE_KEY) ?? null;
  }

  // --- the sign-in token -------------------------------------------------

  getJwt(): string | null {
    return this.jwt;
  }

  isLoggedIn(): boolean {
    return !!this.jwt;
  }

  // Memory and storage change first, so a failed hand-over to the native
  // side still leaves the interface's own state changed.
  async setJwt(token: string): Promise<void> {
    this.jwt = token;
    storage()?.setItem(JWT_STORAGE_KEY, token);
    try {
      await channelInvoke('set_jwt_token', { token });
    } catch (error) {
      console.error('Failed to sync JWT to backend:', error);
    }
  }

  async clearJwt(): Promise<void> {
    this.jwt = null;
    storage()?.removeItem(JWT_STORAGE_KEY);
    try {
      await channelInvoke('set_jwt_token', { token: null });
    } catch (error) {
      console.error('Failed to clear JWT from backend:', error);
    }
  }

  async syncJwtToBackend(): Promise<void> {
    if (!this.jwt) return;
    try {
      await channelInvoke('set_jwt_token', { token: this.jwt });
      console.log('JWT synced to backend successfully');
    } catch (error) {
      console.error('Failed to sync JWT to backend:', error);
    }
  }

  // --- the generic call ----------------------------------------------------

  // Sends a command and parses its JSON reply (open_url's plain reply comes
  // back unchanged). An unauthorized error signs out before it is rethrown.
  async invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> {
    const sent: InvokeArgs = { ...(args ?? {}) };
    if (this.jwt && TOKEN_COMMANDS.has(cmd)) sent.jwtToken = this.jwt;
    try {
      const reply = await channelInvoke(cmd, sent);
      return (PLAIN_REPLY_COMMANDS.has(cmd) ? reply : JSON.parse(reply)) as T;
    } catch (error) {
      console.error(`JSON-RPC调用失败: ${cmd}`, error);
      if (isUnauthorizedError(error)) {
        console.log('Detected unauthorized error, clearing JWT and redirecting to login');
        await this.clearJwt();
        globalThis.dispatchEvent(new Event(UNAUTHORIZED_EVENT));
      }
      throw error;
    }
  }

  // --- backend commands ------------------------------------------------------

  async getVerificationCode(): Promise<CaptchaReply> {
    console.log('jsonrpcClient.getVerificationCode 被调用');
    try {
      const reply = await this.invoke('get_verification_code');
      console.log('jsonrpcClient.getVerificationCode 成功:', reply);
      if (!hasCaptchaKeys(reply)) {
        console.error('验证码数据格式错误:', reply);
        throw new Error('验证码数据格式错误');
      }
      console.log('验证码数据格式正确');
      return reply;
    } catch (error) {
      console.error('jsonrpcClient.getVerificationCode 失败:', error);
      throw error;
    }
  }

  async sendEmailVerification(params: EmailVerificationParams): Promise<EmailVerificationReply> {
    console.log('发送邮箱验证码:', params);
    const reply = await this.invoke<EmailVerificationReply>('send_email_verification', {
      params: { email: params.email, captcha_id: params.captcha_id, captcha_code: params.captcha_code },
    });
    console.log('邮箱验证码发送结果:', reply);
    return reply;
  }

  // A reply with a token stores it, whatever `success` says.
  async login(params: LoginParams): Promise<AuthReply> {
    const reply = await this.invoke<AuthReply>('login', {
      params: {
        email: params.email,
        password: params.password,
        captcha_id: params.captcha_id,
        captcha_code: params.captcha_code,
      },
    });
    await this.keepToken(reply);
    return reply;
  }

  async register(params: RegisterParams): Promise<AuthReply> {
    const sent: InvokeArgs = { email: params.email, password: params.password, verify_code: params.verify_code };
    if (params.invite_code !== undefined) sent.invite_code = params.invite_code;
    const reply = await this.invoke<AuthReply>('register', { params: sent });
    await this.keepToken(reply);
    return reply;
  }

  getNodeInformation(area?: string): Promise<NodeInfo> {
    return this.invoke<NodeInfo>('get_node_information', { area });
  }

  getAllNodesInformation(area?: string): Promise<NodeInfo[]> {
    return this.invoke<NodeInfo[]>('get_all_nodes_information', { area });
  }

  getUserInfo(): Promise<UserInfo> {
    return this.invoke<UserInfo>('get_user_info');
  }

  getAppInfo(): Promise<AppInfo> {
    return this.invoke<AppInfo>('get_app_info');
  }

  checkVersion(params: CheckVersionParams): Promise<VersionVerdict> {
    return this.invoke<VersionVerdict>('check_version', {
      params: { platform: params.platform, current_version: params.current_version },
    });
  }

  getAppConfig(category: string): Promise<AppConfigReply> {
    return this.invoke<AppConfigReply>('get_app_config', { category });
  }

  // --- tunnel commands: sent directly, plain replies, never a sign-out -------

  async vpnConnect(params: VpnConnectParams): Promise<string> {
    try {
      return await channelInvoke('vpn_connect', { params });
    } catch (error) {
      console.error('VPN连接失败:', error);
      throw error;
    }
  }

  async vpnDisconnect(): Promise<string> {
    try {
      return await channelInvoke('vpn_disconnect');
    } catch (error) {
      console.error('VPN断开连接失败:', error);
      throw error;
    }
  }

  async vpnStatus(): Promise<VpnStatus> {
    try {
      return JSON.parse(await channelInvoke('vpn_status')) as VpnStatus;
    } catch (error) {
      console.error('获取VPN状态失败:', error);
      throw error;
    }
  }

  async cleanupOnExit(): Promise<string> {
    console.log('正在执行应用退出清理...');
    try {
      const reply = await channelInvoke('cleanup_on_exit');
      console.log('应用清理完成:', reply);
      return reply;
    } catch (error) {
      console.error('应用清理失败:', error);
      throw error;
    }
  }

  private async keepToken(reply: AuthReply): Promise<void> {
    if (typeof reply?.token === 'string' && reply.token !== '') await this.setJwt(reply.token);
  }
}

// Created as the interface script starts, before the first page is shown.
export const jsonrpcClient = JsonRpcClient.getInstance();

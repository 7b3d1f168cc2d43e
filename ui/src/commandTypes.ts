// The shapes of the commands' arguments and JSON replies, as the pages use
// them. Replies are parsed JSON: fields may be missing when the native side
// leaves them out, so pages read them defensively.
export interface CaptchaReply {
  captcha_id: string;
  captcha_image: string;
  expires_in?: number;
}

export interface EmailVerificationParams {
  email: string;
  captcha_id: string;
  captcha_code: string;
}

export interface EmailVerificationReply {
  success: boolean;
  message: string;
  expires_in?: number;
}

export interface LoginParams {
  email: string;
  password: string;
  captcha_id: string;
  captcha_code: string;
}

export interface RegisterParams {
  email: string;
  password: string;
  verify_code: string;
  invite_code?: string;
}

// The reply of login and register.
export interface AuthReply {
  success: boolean;
  message?: string;
  token?: string;
  [key: string]: unknown;
}

export interface NodeInfo {
  group_id: string;
  group_name: string;
  domain: string;
  port: number;
  agent_protocol: string;
  area: string;
  score: number;
  tags: string[];
}

export interface UserInfo {
  email: string;
  token: string;
  is_active: boolean;
  used_traffic: number;
  total_traffic: number;
  remaining_traffic: number;
  expire_at?: string;
  [key: string]: unknown;
}

export interface AppInfo {
  app_name: string;
  app_version: string;
  customer_service_url: string;
  customer_service_email: string;
}

export interface CheckVersionParams {
  platform: string;
  current_version: string;
}

export interface VersionVerdict {
  needs_update?: boolean;
  force_update?: boolean;
  update_message?: string;
  download_url?: string;
  release_notes?: string;
  latest_version?: string;
  [key: string]: unknown;
}

export interface AppConfigEntry {
  config_key: string;
  config_value: string;
  [key: string]: unknown;
}

export interface AppConfigReply {
  configs: AppConfigEntry[];
}

export interface VpnConnectParams {
  domain: string;
  port: string;
  group_name: string;
  agent_protocol: string;
  user_token: string;
  smart_mode: string;
}

export interface VpnStatus {
  connected: boolean;
  connection_id: string | null;
}

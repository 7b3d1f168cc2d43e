// The argument of `vpn_connect`, filled from a node and a fresh user record.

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

export type ProxyMode = 'smart1' | 'smart2';

export interface VpnConnectParams {
  domain: string;
  port: string;
  group_name: string;
  agent_protocol: string;
  user_token: string;
  smart_mode: ProxyMode;
}

export function buildVpnConnectParams(node: NodeInfo, userToken: string, mode: ProxyMode): VpnConnectParams {
  return {
    domain: node.domain,
    port: String(node.port),
    group_name: node.group_name,
    agent_protocol: node.agent_protocol,
    user_token: userToken,
    smart_mode: mode,
  };
}

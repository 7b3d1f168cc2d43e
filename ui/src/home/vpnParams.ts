// The argument of `vpn_connect`, filled from a node and a fresh user record.
import type { NodeInfo, VpnConnectParams } from '../commandTypes';

export type ProxyMode = 'smart1' | 'smart2';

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

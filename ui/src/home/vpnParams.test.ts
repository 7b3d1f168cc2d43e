import { describe, expect, it } from 'vitest';
import type { NodeInfo } from '../commandTypes';
import { buildVpnConnectParams } from './vpnParams';

const node: NodeInfo = {
  group_id: 'g1', group_name: '香港 01', domain: 'hk.example.test', port: 443,
  agent_protocol: 'ws', area: '香港', score: 9.5, tags: ['x'],
};

describe('buildVpnConnectParams', () => {
  it.each([
    [443, '443'],
    [8443, '8443'],
    [0, '0'],
  ])('port %s is sent as the decimal text %s', (port, text) => {
    expect(buildVpnConnectParams({ ...node, port }, 'tok', 'smart1').port).toBe(text);
  });

  it('takes the node, the user token and the mode, nothing else', () => {
    expect(buildVpnConnectParams(node, 'user-token', 'smart2')).toEqual({
      domain: 'hk.example.test', port: '443', group_name: '香港 01', agent_protocol: 'ws',
      user_token: 'user-token', smart_mode: 'smart2',
    });
  });
});

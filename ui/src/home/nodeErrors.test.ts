import { describe, expect, it } from 'vitest';
import { LIST_FAILED, NODE_FAILED, markerText } from './nodeErrors';

describe('markerText', () => {
  it.each([
    ['RPC error: user_inactive', NODE_FAILED, '用户账户未激活'],
    ['RPC error: traffic_exhausted', NODE_FAILED, '用户流量已耗尽'],
    ['RPC error: agent_group_not_found', LIST_FAILED, '当前账户没有可用连接的节点'],
    ['traffic_exhausted and user_inactive', NODE_FAILED, '用户账户未激活'], // table order
    ['agent_group_not_found traffic_exhausted', NODE_FAILED, '用户流量已耗尽'],
    ['RPC error: boom', NODE_FAILED, '获取节点信息失败'],
    ['RPC error: boom', LIST_FAILED, '获取节点列表失败'],
    [new Error('x user_inactive'), NODE_FAILED, '用户账户未激活'],
    [{ toString: (): string => 'traffic_exhausted' }, NODE_FAILED, '用户流量已耗尽'],
    ['USER_INACTIVE', NODE_FAILED, '获取节点信息失败'], // markers are matched as written
  ])('%s', (error, fallback, want) => {
    expect(markerText(error, fallback)).toBe(want);
  });
});

// The texts shown for a failed node call, chosen by markers in the error.

const MARKERS: ReadonlyArray<readonly [string, string]> = [
  ['user_inactive', '用户账户未激活'],
  ['traffic_exhausted', '用户流量已耗尽'],
  ['agent_group_not_found', '当前账户没有可用连接的节点'],
];

export const NODE_FAILED = '获取节点信息失败';
export const LIST_FAILED = '获取节点列表失败';

// A text stays as it is; anything else gives its usual text form.
export function errorAsText(error: unknown): string {
  return typeof error === 'string' ? error : String(error);
}

// The first marker in table order that occurs wins; `fallback` otherwise.
export function markerText(error: unknown, fallback: string): string {
  const text = errorAsText(error);
  for (const [marker, shown] of MARKERS) {
    if (text.includes(marker)) return shown;
  }
  return fallback;
}

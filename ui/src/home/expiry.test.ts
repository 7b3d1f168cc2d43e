import { describe, expect, it } from 'vitest';
import { expiryText, parseDateTime } from './expiry';

// Local-time forms mean something only away from UTC (Node applies TZ at once).
process.env.TZ = 'Asia/Shanghai';

const local = (y: number, mo: number, d: number, h = 0, mi = 0, s = 0, ms = 0) =>
  new Date(y, mo - 1, d, h, mi, s, ms).getTime();

describe('parseDateTime', () => {
  it.each([
    ['2030-05-06T07:08:09Z', Date.UTC(2030, 4, 6, 7, 8, 9)],
    ['2030-05-06 07:08:09Z', Date.UTC(2030, 4, 6, 7, 8, 9)],
    ['2030-05-06T07:08:09.123Z', Date.UTC(2030, 4, 6, 7, 8, 9, 123)],
    ['2030-05-06T07:08:09.123456789Z', Date.UTC(2030, 4, 6, 7, 8, 9, 123)],
    ['2030-05-06T07:08:09+08:00', Date.UTC(2030, 4, 5, 23, 8, 9)],
    ['2030-05-06T07:08:09-0130', Date.UTC(2030, 4, 6, 8, 38, 9)],
    ['2030-05-06 07:08:09 +08', Date.UTC(2030, 4, 5, 23, 8, 9)],
    ['2030-05-06T07:08Z', Date.UTC(2030, 4, 6, 7, 8)],
    ['2030-05-06t07:08:09z', Date.UTC(2030, 4, 6, 7, 8, 9)],
    ['2030-05-06T07:08:09', local(2030, 5, 6, 7, 8, 9)],
    ['2030-05-06 07:08:09.5', local(2030, 5, 6, 7, 8, 9, 500)],
    ['2030-05-06', local(2030, 5, 6)],
    ['2028-02-29T00:00:00Z', Date.UTC(2028, 1, 29)],
  ])('%s', (text, ms) => {
    expect(parseDateTime(text)).toBe(ms);
  });

  it.each([
    '', 'soon', '2030-13-01T00:00:00Z', '2030-02-30T00:00:00Z', '2029-02-29', '2030-05-06T24:00:00Z',
    '2030-05-06T07:60:00Z', '1714000000', '05/06/2030', '2030-05-06T07:08:09+25:00', '2030-5-6',
  ])('%j is unreadable', (text) => {
    expect(parseDateTime(text)).toBeNull();
  });
});

describe('expiryText', () => {
  const now = Date.UTC(2030, 0, 10, 12, 0, 0);
  const iso = (ms: number) => new Date(ms).toISOString();
  it.each([
    ['garbage', '未知'],
    [iso(now - 1), '已过期'],
    [iso(now), '即将到期 (剩余0分钟)'],
    [iso(now + 90 * 1000), '即将到期 (剩余1分钟)'],
    [iso(now + 59 * 60 * 1000 + 59999), '即将到期 (剩余59分钟)'],
    [iso(now + 60 * 60 * 1000), '今天到期 (剩余1小时)'],
    [iso(now + 20 * 3600 * 1000), '今天到期 (剩余20小时)'], // next calendar day, still hours
    [iso(now + 24 * 3600 * 1000 - 1), '今天到期 (剩余23小时)'],
  ])('%s -> %s', (text, want) => {
    expect(expiryText(text, now)).toBe(want);
  });

  it('days form shows the local calendar date and whole days', () => {
    const at = local(2030, 3, 4, 23, 30);
    const nowLocal = local(2030, 3, 1, 23, 0);
    expect(expiryText('2030-03-04T23:30:00', nowLocal)).toBe('2030-03-04 (剩余3天)');
    expect(expiryText(new Date(at).toISOString(), nowLocal)).toBe('2030-03-04 (剩余3天)');
  });
});

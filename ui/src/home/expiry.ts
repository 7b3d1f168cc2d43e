// Expiry of the account: `expire_at` read explicitly (WebKit's and
// Chromium's Date parsers accept different forms), then the card's text.

// RFC 3339 / ISO 8601 date-time: a "T" or a blank between date and time,
// optional seconds and fraction, then "Z", an offset, or nothing (local
// time). A date alone means its local midnight.
const DATE_TIME =
  /^(\d{4})-(\d{2})-(\d{2})(?:[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?\s*(?:([Zz])|([+-])(\d{2})(?::?(\d{2}))?)?$/;

const MONTH_DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

function daysIn(year: number, month: number): number {
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  return month === 2 && leap ? 29 : MONTH_DAYS[month - 1];
}

// Milliseconds since the epoch, or null when the text is no date-time.
export function parseDateTime(text: string): number | null {
  const m = DATE_TIME.exec(text.trim());
  if (!m) return null;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const hour = m[4] ? Number(m[4]) : 0;
  const minute = m[5] ? Number(m[5]) : 0;
  const second = m[6] ? Number(m[6]) : 0;
  const ms = m[7] ? Math.floor(Number(`0.${m[7]}`) * 1000) : 0;
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return null;
  if (hour > 23 || minute > 59 || second > 59) return null;

  if (m[8] || m[9]) {
    let offsetMinutes = 0;
    if (m[9]) {
      const oh = Number(m[10]);
      const om = m[11] ? Number(m[11]) : 0;
      if (oh > 23 || om > 59) return null;
      offsetMinutes = (m[9] === '-' ? -1 : 1) * (oh * 60 + om);
    }
    const utc = new Date(0);
    utc.setUTCFullYear(year, month - 1, day);
    utc.setUTCHours(hour, minute, second, ms);
    return utc.getTime() - offsetMinutes * 60000;
  }
  const local = new Date(0);
  local.setFullYear(year, month - 1, day);
  local.setHours(hour, minute, second, ms);
  return local.getTime();
}

const pad2 = (n: number) => String(n).padStart(2, '0');

const DAY = 1000 * 60 * 60 * 24;
const HOUR = 1000 * 60 * 60;
const MINUTE = 1000 * 60;

export function expiryText(expireAt: string, nowMs: number): string {
  const at = parseDateTime(expireAt);
  if (at === null) return '未知';
  const d = at - nowMs;
  if (d < 0) return '已过期';
  const days = Math.floor(d / DAY);
  if (days > 0) {
    const date = new Date(at);
    const ymd = `${String(date.getFullYear()).padStart(4, '0')}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
    return `${ymd} (剩余${days}天)`;
  }
  const hours = Math.floor(d / HOUR);
  if (hours > 0) return `今天到期 (剩余${hours}小时)`;
  return `即将到期 (剩余${Math.floor(d / MINUTE)}分钟)`;
}

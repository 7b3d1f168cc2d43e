// Traffic figures of the account card and the profile page.

const GB = 1073741824; // 2^30
const MB = 1048576; // 2^20

// A byte count as "x.xx GB" from one GiB up, else "x.xx MB" (negative counts
// always in MB). The quotients are exact binary fractions, and toFixed picks
// the nearer hundredth of that exact value, the larger magnitude on a tie:
// ties go away from zero.
export function formatTraffic(bytes: number): string {
  if (!Number.isFinite(bytes)) return '0.00 MB';
  if (bytes / GB >= 1) return `${(bytes / GB).toFixed(2)} GB`;
  return `${(bytes / MB).toFixed(2)} MB`;
}

// Used share of the allowance in percent, unrounded (it decides the bar's
// colour). An allowance of zero (or less) has no share: nothing used reads
// as 0 %, anything used as a full 100 %, so neither NaN nor Infinity ever
// reaches the screen.
export function usagePercent(used: number, total: number): number {
  if (!Number.isFinite(used) || !Number.isFinite(total)) return 0;
  if (total <= 0) return used > 0 ? 100 : 0;
  return (used / total) * 100;
}

// Width of the filled bar, 0 to 100.
export function barWidth(percent: number): number {
  return Math.min(100, Math.max(0, percent));
}

export type UsageColour = 'red' | 'orange' | 'green';

export function usageColour(percent: number): UsageColour {
  if (percent >= 90) return 'red';
  if (percent >= 70) return 'orange';
  return 'green';
}

export function percentText(percent: number): string {
  return `${percent.toFixed(1)}%`;
}

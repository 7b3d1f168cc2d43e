import { describe, expect, it } from 'vitest';
import { barWidth, formatTraffic, percentText, usageColour, usagePercent } from './traffic';

describe('formatTraffic', () => {
  it.each([
    [0, '0.00 MB'],
    [1073741824, '1.00 GB'],
    [1073741823, '1024.00 MB'],
    [1048576, '1.00 MB'],
    [1179648, '1.13 MB'], // 1.125 MB exactly: tie away from zero
    [-1179648, '-1.13 MB'],
    [-5 * 1073741824, '-5120.00 MB'], // negative stays in MB whatever its size
    [-1, '-0.00 MB'],
    [1.5 * 1073741824, '1.50 GB'],
    [107374182400, '100.00 GB'],
    [Number.NaN, '0.00 MB'],
  ])('%s bytes -> %s', (bytes, text) => {
    expect(formatTraffic(bytes)).toBe(text);
  });
});

describe('usage percentage and colour', () => {
  it.each([
    // used, total, percent text, colour, bar width
    [90, 100, '90.0%', 'red', 90],
    [70, 100, '70.0%', 'orange', 70],
    [89.99, 100, '90.0%', 'orange', 89.99], // colour follows the unrounded value
    [69.99, 100, '70.0%', 'green', 69.99],
    [0, 100, '0.0%', 'green', 0],
    [150, 100, '150.0%', 'red', 100], // over the allowance: full bar, true share
    [0, 0, '0.0%', 'green', 0], // no allowance, nothing used
    [5, 0, '100.0%', 'red', 100], // no allowance, something used
  ])('%s of %s -> %s %s', (used, total, text, colour, width) => {
    const p = usagePercent(used, total);
    expect(percentText(p)).toBe(text);
    expect(usageColour(p)).toBe(colour);
    expect(barWidth(p)).toBeCloseTo(width, 10);
    expect(Number.isFinite(p)).toBe(true);
  });
});

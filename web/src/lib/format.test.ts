import { describe, expect, it } from 'vitest';
import { formatBytes, formatCount, formatLongDateTime, formatUptime } from './format';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'], [512, '512 B'], [1023, '1023 B'], [1024, '1,0 KB'], [1536, '1,5 KB'],
    [102400, '100 KB'], [102348, '99,9 KB'], [102390, '100 KB'], [1048576, '1,0 MB'],
    [150 * 1048576, '150 MB'], [1099511627776, '1,0 TB'], [1000 * 1099511627776, '1000 TB'],
    [1024 * 1099511627776, '1024 TB'],
  ])('%d -> %s', (n, text) => expect(formatBytes(n)).toBe(text));
});

describe('formatCount', () => {
  it.each([
    [0, 'archivos'], [1, 'archivo'], [2, 'archivos'],
  ])('%d chooses the right word', (n, word) => expect(formatCount(n, 'archivo', 'archivos')).toBe(`${n} ${word}`));
  it.each([
    [1234, '1234 errores'], [12345, '12.345 errores'], [1234567, '1.234.567 errores'],
  ])('groups thousands from five digits: %d', (n, text) => expect(formatCount(n, 'error', 'errores')).toBe(text));
});

describe('formatUptime', () => {
  it.each([
    [0, '0 s'], [59, '59 s'], [60, '1 min'], [3599, '59 min'], [3600, '1 h 0 min'], [86399, '23 h 59 min'],
    [86400, '1 d 0 h'], [86400 + 3600 + 61, '1 d 1 h'], [2 * 86400 + 5 * 3600, '2 d 5 h'],
  ])('%d -> %s', (s, text) => expect(formatUptime(s)).toBe(text));
});

describe('formatLongDateTime', () => {
  it.each([[0], [null], [undefined]])('%s is not available', (v) => expect(formatLongDateTime(v)).toBe('No disponible'));
  it('writes the month out in Spanish', () => {
    expect(formatLongDateTime(Date.UTC(2026, 2, 15, 12) / 1000)).toMatch(/marzo de 2026/);
  });
});

import { describe, expect, it } from 'vitest';
import { acceptKitCss, effectiveStyleOf, readKitBanner, storedIconStyle, styleClasses } from './icons';

describe('styleClasses', () => {
  it.each([
    ['fa-duotone', 6, 'fa-duotone'], ['fa-duotone', 1, 'fa-duotone'], ['fa-duotone', 7, 'fa-duotone fa-solid'],
    ['fa-duotone', 0, 'fa-duotone fa-solid'], ['fa-thin', 6, 'fa-thin'], ['fa-nope', 6, 'fa-solid'],
  ])('%s with kit %d', (id, major, classes) => expect(styleClasses(id, major)).toBe(classes));
});

describe('effectiveStyleOf', () => {
  it.each([
    ['fa-thin', {}, 'fa-thin'], ['fa-thin', { 'fa-thin': 'ok' }, 'fa-thin'], ['fa-thin', { 'fa-thin': 'missing' }, 'fa-solid'],
    ['fa-solid', { 'fa-solid': 'missing' }, 'fa-solid'],
  ] as const)('%s with %j', (style, avail, eff) => expect(effectiveStyleOf(style, avail)).toBe(eff));
});

describe('storedIconStyle', () => {
  const store = (v: string | null) => ({ getItem: () => v });
  it.each([[null, 'fa-solid'], ['fa-light', 'fa-light'], ['fa-house', 'fa-solid']])('%s -> %s', (v, id) => {
    expect(storedIconStyle(store(v))).toBe(id);
  });
  it('an unreadable storage counts as nothing saved', () => {
    expect(storedIconStyle({ getItem: () => { throw new Error('denied'); } })).toBe('fa-solid');
  });
});

describe('readKitBanner', () => {
  it.each([
    ['/*!\n * Font Awesome Free 7.1.0 by @fontawesome', { edition: 'free', major: 7, version: '7.1.0' }],
    ['/* Font Awesome Pro v6.5 */ .fa-x{}', { edition: 'pro', major: 6, version: '6.5' }],
    ['/* Commercial License */ .fa{font-family:"Font Awesome 6 Pro"}', { edition: 'pro', major: 6, version: '' }],
    ['.fa{}', { edition: 'unknown', major: 0, version: '' }],
  ])('%s', (css, banner) => expect(readKitBanner(css)).toEqual(banner));
  it('reads the banner only from the first 800 characters', () => {
    expect(readKitBanner(`${' '.repeat(800)}/* Font Awesome Pro 6.5.1 */ .fa{font-family:"Font Awesome 6 Pro"}`)).toEqual({ edition: 'unknown', major: 6, version: '' });
  });
});

describe('acceptKitCss', () => {
  it.each([
    ['@font-face{}', true], ['.fa-house{}', true], ['  <!DOCTYPE html><p>.fa-</p>', false], ['body{}', false],
  ])('%s', (text, ok) => expect(acceptKitCss(text)).toBe(ok));
});

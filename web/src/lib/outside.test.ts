import { describe, expect, it } from 'vitest';
import { bidiPieces, bidiVisible, keyed, namedText } from './outside';

describe('bidiPieces', () => {
  it.each([
    ['', [{ text: '' }]],
    ['factura.pdf', [{ text: 'factura.pdf' }]],
    ['factura\u202Efdp.exe', [{ text: 'factura' }, { mark: 'U+202E' }, { text: 'fdp.exe' }]],
    ['\u202Eabc', [{ mark: 'U+202E' }, { text: 'abc' }]],
    ['abc\u2069', [{ text: 'abc' }, { mark: 'U+2069' }]],
    ['a\u202A\u202Bb', [{ text: 'a' }, { mark: 'U+202A' }, { mark: 'U+202B' }, { text: 'b' }]],
    ['\u200E\u200F\u061C\u2066\u2067\u2068', ['U+200E', 'U+200F', 'U+061C', 'U+2066', 'U+2067', 'U+2068'].map((mark) => ({ mark }))],
    // Arabic and Hebrew letters are text, not controls.
    ['ملف \u05D0', [{ text: 'ملف \u05D0' }]],
  ])('%j', (text, pieces) => expect(bidiPieces(text)).toEqual(pieces));

  it('keeps every other character of the text, in order', () => {
    const text = `x${'\u202E'.repeat(3)}y\u{1F600}z`;
    expect(bidiPieces(text).map((p) => ('text' in p ? p.text : '')).join('')).toBe('xy\u{1F600}z');
  });
});

describe('bidiVisible', () => {
  it.each([
    ['factura\u202Efdp.exe', 'factura⟨U+202E⟩fdp.exe'],
    ['Marta\u202E (solo ver)', 'Marta⟨U+202E⟩ (solo ver)'],
    ['sin marcas', 'sin marcas'],
  ])('%j -> %s', (text, shown) => expect(bidiVisible(text)).toBe(shown));
});

describe('keyed', () => {
  const keys = (ids: unknown[]) => keyed(ids.map((id) => ({ id })), (x) => x.id).map((k) => k.key);

  it.each([
    ['unique ids', ['a', 'b', 'c']],
    ['a repeated id', ['a', 'a', 'b', 'a']],
    ['missing ids', [undefined, null, undefined, 'x']],
    ['ids that look like generated keys', ['1|string:a', 'a', 'a', '|']],
    ['a number and its text', [1, '1', 1]],
  ])('%s get keys of their own', (_, ids) => {
    const k = keys(ids);
    expect(new Set(k).size).toBe(ids.length);
  });

  it('keeps the items and their order', () => {
    const items = [{ id: 'b' }, { id: 'a' }, { id: 'b' }];
    expect(keyed(items, (x) => x.id).map((k) => k.item)).toEqual(items);
  });

  it('gives a sound list the same keys on every load', () => {
    expect(keys(['a', 'b'])).toEqual(keys(['a', 'b']));
    // A repeat added at the end does not move the keys before it.
    expect(keys(['a', 'b', 'a']).slice(0, 2)).toEqual(keys(['a', 'b']));
  });

  it.each([[null], [undefined], [[]], [{ length: 2 }], ['ab']])('an absent list (%j) is empty', (list) => {
    expect(keyed(list as { id: string }[] | null | undefined, (x) => x.id)).toEqual([]);
  });
});

describe('namedText', () => {
  it.each([
    ['un texto', 'un texto'],
    [{ before: '«', name: 'Ayudante', after: '» volverá.' }, '«Ayudante» volverá.'],
  ])('%j', (n, text) => expect(namedText(n)).toBe(text));
});

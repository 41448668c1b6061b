import { describe, expect, it } from 'vitest';
import {
  detailLine, doneLine, leftoverIcon, nameQueryReady, removeLabel, safeIds, shownApps, sizeText, tickedBytes,
  type AppDto, type LeftoverDto,
} from './uninstall';

const app = (id: string, name: string, publisher = '', size_kb: number | null = null, version = ''): AppDto =>
  ({ id, name, publisher, version, install_location: null, size_kb, scope: 'machine', has_uninstaller: true, has_quiet: false });
const item = (id: string, confidence: string, size: number, kind = 'folder'): LeftoverDto =>
  ({ id, kind, target: `C:\\${id}`, value_name: null, confidence, size, category: 'Datos', why: '' });

describe('Desinstalar list', () => {
  const apps = [app('a', 'Zenit', 'Acme', 10), app('b', 'Ábaco', 'Nube', null), app('c', 'chat', 'Acme', 0),
    app('d', 'Beta', 'Otro', 500), app('e', 'Delta', '', 10)];
  it.each([
    ['name in Spanish collation, accents and case ignored', '', 'name', ['b', 'd', 'c', 'e', 'a']],
    ['size from largest, missing and 0 last in service order', '', 'size', ['d', 'a', 'e', 'b', 'c']],
    ['search over name and publisher', '  ACME ', 'name', ['c', 'a']],
    ['name and publisher joined by one space', 'zenit acme', 'name', ['a']],
    ['nothing matches', 'xyz', 'name', []],
  ] as const)('%s', (_n, search, sort, ids) => {
    expect(shownApps(apps, search, sort).map((a) => a.id)).toEqual(ids);
  });
  it('keeps the service list untouched', () => {
    shownApps(apps, '', 'size');
    expect(apps.map((a) => a.id)).toEqual(['a', 'b', 'c', 'd', 'e']);
  });
  it.each([
    [app('x', 'X', 'Acme', 2048, '1.2'), 'Acme · versión 1.2 · 2,0 MB'],
    [app('x', 'X', '', null, ''), 'Fabricante desconocido'],
    [app('x', 'X', 'Acme', 0, ''), 'Acme'],
  ])('detail line %#', (a, line) => expect(detailLine(a)).toBe(line));
  it.each([[null, '—'], [0, '—'], [1, '1,0 KB'], [150 * 1024, '150 MB']])('size %s', (kb, text) =>
    expect(sizeText(kb)).toBe(text));
  it.each([['abc', false], ['  abc  ', false], ['abcd', true], [' ab cd ', true]])('name query %j', (q, ok) =>
    expect(nameQueryReady(q)).toBe(ok));
});

describe('Desinstalar leftovers', () => {
  const found = { app_name: 'Zenit', still_installed: false,
    items: [item('1', 'safe', 1000), item('2', 'review', 500), item('3', 'safe', 0, 'reg_key')] };
  it('ticks only the safe ones', () => expect(safeIds(found.items)).toEqual(['1', '3']));
  it.each([
    [[], 0, 'Eliminar 0 restos'],
    [['3'], 0, 'Eliminar 1 resto'],
    [['1', '2'], 1500, 'Eliminar 2 restos (1,5 KB)'],
  ])('ticked %j', (ids, bytes, label) => {
    const sum = tickedBytes(found, new Set(ids));
    expect(sum).toBe(bytes);
    expect(removeLabel(ids.length, sum)).toBe(label);
  });
  it.each([['folder', 'folder'], ['file', 'file'], ['reg_key', 'key'], ['reg_value', 'key'], ['otra', 'key']])(
    'icon of %s', (kind, icon) => expect(leftoverIcon(kind)).toBe(icon));
  it.each([
    [{ removed: ['1', '2'], failed: [], bytes_freed: 2048, registry_backup_dir: null }, '2 restos eliminados', ' · 2,0 KB liberados. '],
    [{ removed: ['1'], failed: [], bytes_freed: 0, registry_backup_dir: null }, '1 resto eliminado', '. '],
    [{ removed: 0, failed: [], bytes_freed: 0, registry_backup_dir: null }, '0 restos eliminados', '. '],
  ])('result %#', (s, count, rest) => expect(doneLine(s)).toEqual({ count, rest }));
});

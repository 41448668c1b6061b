import { describe, expect, it } from 'vitest';
import {
  binRestoreInfo, diskOptions, formatDate, healthBadge, healthLabel, intactIds, jobTitle, partitionSourceOf,
  percentOf, progressLine, queryOf, restoreInfo, sameDriveRefusal, sameDriveWarning, selectedBytes, showJobBox,
  showResults, volumeOption, type Phase, type RecoverItem, type RecoverStatus,
} from './recovery';

const status = (over: Partial<RecoverStatus> = {}): RecoverStatus => ({
  phase: 'done', mode: 'deleted', source_label: 'Unidad C:', done: 0, total: 0, found: 0, message: '',
  restore: null, notes: [], ...over,
});
const item = (id: string, health: string, size = 10): RecoverItem =>
  ({ id, name: id, path: id, size, mtime: null, health, intact_pct: 0, category: 'documento', note: null });

describe('Recuperación texts', () => {
  it.each([
    ['good', 0, 'Intacto', 'ok'],
    ['partial', 40, 'Parcial (40%)', 'warn'],
    ['lost', 0, 'Sobrescrito', 'danger'],
    ['unsupported', 0, 'No recuperable', 'muted'],
    ['unknown', 0, 'Sin comprobar', 'muted'],
    ['algo nuevo', 0, 'Sin comprobar', 'muted'],
  ])('health %s', (health, pct, label, badge) => {
    expect(healthLabel({ health, intact_pct: pct })).toBe(label);
    expect(healthBadge(health)).toBe(badge);
  });

  it('dates: nothing and 0 give a dash; others the es-ES calendar date', () => {
    expect(formatDate(null)).toBe('—');
    expect(formatDate(0)).toBe('—');
    const d = new Date(2024, 2, 5, 12).getTime() / 1000;
    expect(formatDate(d)).toBe('5/3/2024');
  });

  it('drive and disk labels', () => {
    expect(volumeOption({ letter: 'E', label: '', fs: 'NTFS', total: 8 << 20 }).label).toBe('E: Sin nombre · NTFS · 8,0 MB');
    expect(volumeOption({ letter: 'C', label: 'Sistema', fs: 'NTFS', total: 1536 }).label).toBe('C: Sistema · NTFS · 1,5 KB');
    expect(diskOptions([])).toEqual([{ value: '0', label: 'Disco 0' }]);
    expect(diskOptions([{ number: 2, size: 1024 }])).toEqual([{ value: '2', label: 'Disco 2 · 1,0 KB' }]);
  });

  it('restore summaries', () => {
    const one = { dest: 'D:\\R', files: [{}], failed: [], bytes: 1536 };
    expect(restoreInfo(one)).toBe('1 archivo recuperado (1,5 KB) en D:\\R.');
    expect(binRestoreInfo(one)).toBe('1 elemento recuperado en D:\\R.');
    const some = { dest: 'D:\\R', files: [{}, {}], failed: [{ id: 'a', reason: 'x' }, { id: 'b', reason: 'y' }], bytes: 10 };
    expect(restoreInfo(some)).toBe('2 archivos recuperados (10 B) en D:\\R. 2 no se pudieron recuperar.');
    expect(restoreInfo({ ...some, failed: [some.failed[0]] })).toBe('2 archivos recuperados (10 B) en D:\\R. 1 no se pudo recuperar.');
    expect(binRestoreInfo(some)).toBe('2 elementos recuperados en D:\\R. No se pudo: x · y');
  });
});

describe('Recuperación job', () => {
  it.each([
    [0, 0, 'scanning', '0%'],
    [5, 0, 'scanning', '0%'],
    [1, 3, 'scanning', '33%'],
    [50, 10, 'scanning', '100%'],
    [12, 30, 'restoring', '40%· 12 de 30'],
  ] as const)('done %d of %d while %s', (done, total, phase, line) => {
    const s = status({ done, total, phase });
    expect(progressLine(s)).toBe(line);
  });
  it('no status is 0%', () => expect(percentOf(null)).toBe(0));

  it.each([
    ['idle', false, ''],
    ['scanning', true, 'Analizando'],
    ['restoring', true, 'Recuperando archivos'],
    ['done', false, ''],
    ['cancelled', true, 'Cancelado'],
    ['failed', true, 'No se pudo completar'],
  ] as [Phase, boolean, string][])('box while %s', (phase, shown, title) => {
    const s = status({ phase });
    expect(showJobBox(s)).toBe(shown);
    if (shown) expect(jobTitle(s)).toBe(title);
  });
  it('a scan titles its box with its message', () =>
    expect(jobTitle(status({ phase: 'scanning', message: 'Leyendo la MFT' }))).toBe('Leyendo la MFT'));
});

describe('Recuperación results', () => {
  it.each([
    ['bin tab never', 'bin', status(), 5, '', false],
    ['rows loaded', 'deleted', status(), 5, '', true],
    ['the disks tab shows them too', 'disks', status({ mode: 'deep' }), 5, '', true],
    ['not while scanning', 'deleted', status({ phase: 'scanning' }), 5, '', false],
    ['not after a partition search', 'deleted', status({ mode: 'partitions' }), 5, '', false],
    ['found nothing', 'deep', status({ mode: 'deep' }), 0, '', true],
    ['a filter that matches nothing', 'deleted', status({ found: 3 }), 0, 'zz', true],
    ['found some, none loaded yet', 'deleted', status({ found: 3 }), 0, '', false],
    ['a restore with nothing loaded', 'deleted', status({ restore: { dest: '', files: [], failed: [], bytes: 0 } }), 0, '', false],
    ['no status', 'deleted', null, 0, '', false],
  ] as const)('%s', (_n, tab, s, loaded, filter, shown) => {
    expect(showResults(tab, s, loaded, filter)).toBe(shown);
  });

  it('intact ones are good and unknown, replacing the ticks', () => {
    const rows = [item('a', 'good'), item('b', 'partial'), item('c', 'unknown'), item('d', 'lost'), item('e', 'unsupported')];
    expect([...intactIds(rows)]).toEqual(['a', 'c']);
  });

  it('ticked sizes count loaded rows only', () => {
    expect(selectedBytes([item('a', 'good', 100), item('b', 'good', 5)], new Set(['a', 'b', 'gone']))).toBe(105);
  });

  it('the filter is sent trimmed, or null', () => {
    expect(queryOf('  ')).toBeNull();
    expect(queryOf(' foto ')).toBe('foto');
  });
});

describe('Recuperación destinations and sources', () => {
  it.each([
    ['the scanned drive, any case', 'C', 'c:\\rec', status(), true],
    ['with spaces around', 'C', '  C:\\rec', status(), true],
    ['another drive', 'C', 'D:\\rec', status(), false],
    ['a scan of a disk', 'C', 'C:\\rec', status({ source_label: 'Disco 0' }), false],
    ['a scan of an image', 'C', 'C:\\rec', status({ source_label: 'Imagen C:\\a.img' }), false],
    ['no drive chosen', '', 'C:\\rec', status(), false],
    ['no status', 'C', 'C:\\rec', null, false],
  ] as const)('same-drive warning: %s', (_n, vol, dest, s, warn) => {
    expect(sameDriveWarning(vol, dest, s)).toBe(warn);
  });

  it('the service refusal of the source drive offers the override', () => {
    expect(sameDriveRefusal('destino no válido: la unidad E: es el origen: guardar ahí…')).toBe(true);
    expect(sameDriveRefusal('la carpeta de destino no existe')).toBe(false);
  });

  it('a partition is explored over its own search source', () => {
    const p = { offset: 1048576, size: 8388608, fs: 'NTFS', in_table: false, from_backup: true, name: '' };
    expect(partitionSourceOf({ kind: 'image', target: 'C:\\d.img' }, p))
      .toEqual({ kind: 'image', target: 'C:\\d.img', offset: 1048576, size: 8388608, from_backup: true });
  });
});

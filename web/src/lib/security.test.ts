import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  alertStateLabel, detectionLine, formatDateTime, historyActionLabel, Latest, normalisePath, packHint, pathIsValid,
  pathState, progressLine, progressTitle, quarantineOutcome, sourceLabel, startPoll, unresolved,
  type Detection, type PathInfo, type ScanProgress,
} from './security';

const det = (id: string, state: string, sha256: string | null = null, size = 68): Detection =>
  ({ id, path: `C:\\x\\${id}`, threat: 'Veldrin.EICAR_Test_File', engine: 'veldrin', sha256, size, state });

const prog = (over: Partial<ScanProgress>): ScanProgress => ({
  state: 'running', stage: '', current: null, message: null, files_scanned: 0, bytes_scanned: 0, detections: [], ...over,
});

describe('Seguridad labels', () => {
  it.each([
    ['detected', 'Detectada'], ['quarantined', 'En cuarentena'], ['restored', 'Restaurada'], ['deleted', 'Eliminada'],
    ['failed', 'No se pudo aislar'], ['renamed', 'renamed'],
  ])('history action %s', (action, shown) => expect(historyActionLabel(action)).toBe(shown));
  it.each([
    ['detected', 'Sin resolver'], ['quarantined', 'En cuarentena'], ['failed', 'No se pudo aislar'], ['other', ''],
  ])('alert state %s', (state, shown) => expect(alertStateLabel(state)).toBe(shown));
  it.each([['realtime', 'tiempo real'], ['scan', 'análisis'], ['manual', 'manual'], ['', 'manual'], ['api', 'manual']])(
    'source %s', (source, shown) => expect(sourceLabel(source)).toBe(shown));
  it.each([[null, 'Solo reglas incluidas en el programa'], [0, 'Solo reglas incluidas en el programa'],
    [7, 'Paquete de firmas v7']])('pack %s', (v, shown) => expect(packHint(v)).toBe(shown));

  it('writes dates day/month/year without padding', () => {
    const at = new Date(2025, 2, 7, 9, 5, 3).getTime() / 1000;
    expect(formatDateTime(at)).toBe('7/3/2025, 9:05:03');
  });
});

describe('Seguridad scan progress', () => {
  it.each([
    [prog({ stage: 'Buscando archivos' }), 'Buscando archivos'],
    [prog({ stage: '' }), 'Analizando'],
    [prog({ state: 'cancelled', stage: 'x' }), 'Análisis cancelado'],
    [prog({ state: 'finished' }), 'Análisis terminado'],
    [prog({ state: 'failed', message: 'no se pudo' }), 'Análisis terminado'],
  ])('title %#', (p, title) => expect(progressTitle(p)).toBe(title));

  it.each([
    [prog({ files_scanned: 1, bytes_scanned: 512 }), '1 archivo analizado · 512 B'],
    [prog({ files_scanned: 12345, bytes_scanned: 1536, current: 'C:\\a.exe' }), '12.345 archivos analizados · 1,5 KB · C:\\a.exe'],
    [prog({ files_scanned: 0, current: '' }), '0 archivos analizados · 0 B · '],
  ])('line %#', (p, line) => expect(progressLine(p)).toBe(line));

  it('only detected and failed detections are unresolved, in list order', () => {
    const p = prog({ detections: [det('a', 'quarantined'), det('b', 'failed'), det('c', 'detected')] });
    expect(unresolved(p).map((d) => d.id)).toEqual(['b', 'c']);
    expect(unresolved(undefined)).toEqual([]);
  });

  it.each([
    [det('a', 'detected', null, 68), '68 B'],
    [det('a', 'detected', '275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f', 2048),
      '2,0 KB · SHA-256 275a021bbfb6489e…'],
  ])('detection line %#', (d, line) => expect(detectionLine(d)).toBe(line));

  it.each([
    [{ done: ['a'], failed: [] }, '1 amenaza aislada en la cuarentena.', null],
    [{ done: ['a', 'b'], failed: [{ id: 'c', reason: 'en uso' }, { id: 'd', reason: 'ya no existe' }] },
      '2 amenazas aisladas en la cuarentena.', 'en uso · ya no existe'],
    [{ done: [], failed: [{ id: 'c', reason: 'en uso' }] }, null, 'en uso'],
  ])('quarantine outcome %#', (r, message, error) => expect(quarantineOutcome(r)).toEqual({ message, error }));
});

describe('scan-path chooser', () => {
  it.each([
    ['  C:\\Datos  ', 'C:\\Datos'],
    ['"C:\\Mis datos"', 'C:\\Mis datos'],
    ['  " C:\\Mis datos "  ', 'C:\\Mis datos'],
    ['"C:\\a', '"C:\\a'],
    ['"', '"'],
    ['""', ''],
    ['', ''],
  ])('normalises %j', (text, path) => expect(normalisePath(text)).toBe(path));

  const info = (over: Partial<PathInfo> = {}): PathInfo =>
    ({ path: 'C:\\Datos', exists: true, readable: true, is_dir: true, problem: null, ...over });

  it.each([
    ['the same path', info(), 'C:\\Datos', true],
    ['quoted input', info(), ' "C:\\Datos" ', true],
    ['an answer for another path', info({ path: 'C:\\Otro' }), 'C:\\Datos', false],
    ['missing', info({ exists: false }), 'C:\\Datos', false],
    ['unreadable', info({ readable: false }), 'C:\\Datos', false],
    ['with a problem', info({ problem: 'no existe' }), 'C:\\Datos', false],
    ['no answer', null, 'C:\\Datos', false],
  ])('valid: %s', (_n, i, text, ok) => expect(pathIsValid(i, text)).toBe(ok));

  it.each([
    ['checking wins', true, info({ problem: 'x' }), 'C:\\Datos', { kind: 'checking' }],
    ['problem', false, info({ problem: 'La ruta no existe.' }), 'C:\\Datos', { kind: 'problem', text: 'La ruta no existe.' }],
    ['folder', false, info(), 'C:\\Datos',
      { kind: 'valid', text: 'Carpeta o unidad accesible: se analizará todo su contenido.' }],
    ['file', false, info({ is_dir: false }), 'C:\\Datos', { kind: 'valid', text: 'Archivo accesible: se analizará todo su contenido.' }],
    ['empty', false, null, '   ', { kind: 'empty' }],
    ['typed, not yet checked', false, null, 'C:\\D', { kind: 'none' }],
  ])('state line: %s', (_n, checking, i, text, state) => expect(pathState(checking, i, text)).toEqual(state));

  it('counts only the latest check', () => {
    const seq = new Latest();
    const first = seq.next();
    const second = seq.next();
    expect(seq.is(first)).toBe(false);
    expect(seq.is(second)).toBe(true);
  });
});

describe('status poll', () => {
  afterEach(() => vi.useRealTimers());

  it('ticks at once, skips while a tick waits or the document is hidden, and stops', async () => {
    vi.useFakeTimers();
    let hidden = false;
    let release: () => void = () => {};
    let ticks = 0;
    const stop = startPoll({
      intervalMs: 1000,
      hidden: () => hidden,
      tick: () => {
        ticks++;
        return new Promise<void>((r) => { release = r; });
      },
    });
    expect(ticks).toBe(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(ticks).toBe(1); // the first one still waits
    release();
    await vi.advanceTimersByTimeAsync(1000);
    expect(ticks).toBe(2);
    release();
    hidden = true;
    await vi.advanceTimersByTimeAsync(5000);
    expect(ticks).toBe(2);
    hidden = false;
    await vi.advanceTimersByTimeAsync(1000);
    expect(ticks).toBe(3);
    stop();
    release();
    await vi.advanceTimersByTimeAsync(5000);
    expect(ticks).toBe(3);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  applicable, factsLine, filterProcesses, formatCpu, formatSinceBoot, gotoTarget, loadLevel, oneClickLabel, percentOf,
  newestSummary, reportLabel, startSummaryPoll, type ProcessInfo, type SystemSummary,
} from './optimize';

const summary = (over: Partial<SystemSummary> = {}): SystemSummary => ({
  cpu_percent: 10, cpu_cores: 8, mem_total: 100, mem_used: 50, uptime_secs: 300, process_count: 1, disks: [],
  recommendations: [], ...over,
});

describe('meters', () => {
  it.each([
    [92.4, 100, 92],
    [74.6, 100, 75],
    [0.5, 100, 1],
    [5, 0, 0],
    [5, -1, 0],
    [300, 100, 100],
    [1, 3, 33],
  ])('percentOf(%s, %s) = %s', (v, t, want) => expect(percentOf(v, t)).toBe(want));

  it.each([
    [92.4, 'danger'],
    [90, 'danger'],
    [89.9, 'warn'],
    [75, 'warn'],
    [74.6, ''],
    [0, ''],
  ])('loadLevel(%s) = %j', (p, want) => expect(loadLevel(p)).toBe(want));
});

describe('texts', () => {
  it.each([
    [90061, '1 d 1 h'],
    [300, '0 h 5 min'],
    [0, '0 h 0 min'],
    [86399, '23 h 59 min'],
    [86400, '1 d 0 h'],
  ])('formatSinceBoot(%s) = %s', (s, want) => expect(formatSinceBoot(s)).toBe(want));

  it.each([
    [3.14, '3,1 %'],
    [12, '12,0 %'],
    [0, '0,0 %'],
    [Number.NaN, '0,0 %'],
  ])('formatCpu(%s) = %s', (p, want) => expect(formatCpu(p)).toBe(want));

  it.each([
    ['disable_broken_startup', 'Entradas de inicio rotas'],
    ['clean_temp', 'Archivos temporales'],
    ['something_new', 'something_new'],
    ['toString', 'toString'],
  ])('reportLabel(%s) = %s', (id, want) => expect(reportLabel(id)).toBe(want));

  it.each([
    [summary({ process_count: 1 }), 'Encendido desde hace 0 h 5 min · 1 proceso'],
    [summary({ process_count: 12345, startup_enabled: 0 }),
      'Encendido desde hace 0 h 5 min · 12.345 procesos · 0 programas de inicio activos'],
    [summary({ process_count: 2, startup_enabled: 1 }),
      'Encendido desde hace 0 h 5 min · 2 procesos · 1 programa de inicio activo'],
    [summary({ process_count: 2, startup_enabled: null }), 'Encendido desde hace 0 h 5 min · 2 procesos'],
  ])('factsLine %#', (s, want) => expect(factsLine(s)).toBe(want));
});

describe('recommendations', () => {
  const recs = summary({
    recommendations: [
      { id: 'long_uptime', severity: 'info', text: 'a' },
      { id: 'clean_temp', severity: 'info', text: 'b', action: { kind: 'apply' } },
      { id: 'low_disk_C:', severity: 'warn', text: 'c', action: { kind: 'goto', page: 'clean' } },
      { id: 'disable_broken_startup', severity: 'warn', text: 'd', action: { kind: 'apply' } },
    ],
  });

  it('only apply actions count, in list order', () => {
    expect(applicable(recs).map((r) => r.id)).toEqual(['clean_temp', 'disable_broken_startup']);
    expect(applicable(null)).toEqual([]);
    expect(applicable(summary())).toEqual([]);
  });
  it.each([
    [true, 2, 'Optimizando…'],
    [true, 0, 'Optimizando…'],
    [false, 2, 'Optimizar ahora'],
    [false, 0, 'Todo optimizado'],
  ])('one-click label busy=%s n=%s', (busy, n, want) => expect(oneClickLabel(busy, n)).toBe(want));
  it.each([
    ['optimize:processes', { tab: 'processes' }],
    ['optimize:advanced', { tab: 'advanced' }],
    ['clean', { page: 'clean' }],
    ['optimize:nowhere', { page: 'optimize:nowhere' }],
  ])('goto %s', (page, want) => expect(gotoTarget(page)).toEqual(want));
});

describe('process filter', () => {
  const procs: ProcessInfo[] = ['Firefox', 'firefox-bin', 'bash', 'Xorg'].map((name, i) =>
    ({ pid: i + 1, start_time: 1, name, memory: 0, cpu_percent: 0, protected: false }));
  it.each([
    ['', ['Firefox', 'firefox-bin', 'bash', 'Xorg']],
    ['  FIREFOX ', ['Firefox', 'firefox-bin']],
    ['org', ['Xorg']],
    ['zzz', []],
  ])('%j', (f, want) => expect(filterProcesses(procs, f).map((p) => p.name)).toEqual(want));
});

describe('summary poll', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function deferred() {
    let resolve!: (s: SystemSummary) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<SystemSummary>((res, rej) => { resolve = res; reject = rej; });
    return { promise, resolve, reject };
  }

  it('ticks at once, skips while a request waits, and delivers nothing after stop', async () => {
    const calls: ReturnType<typeof deferred>[] = [];
    const got: string[] = [];
    const stop = startSummaryPoll({
      fetch: () => { const d = deferred(); calls.push(d); return d.promise; },
      onSummary: (s) => got.push(`ok ${s.cpu_percent}`),
      onFailure: (e) => got.push(`fallo ${String(e)}`),
      hidden: () => false,
    }, 2000);
    expect(calls.length).toBe(1);
    await vi.advanceTimersByTimeAsync(4000);
    expect(calls.length).toBe(1);
    calls[0].resolve(summary({ cpu_percent: 1 }));
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls.length).toBe(2);
    calls[1].reject('sin servicio');
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls.length).toBe(3);
    stop();
    calls[2].resolve(summary({ cpu_percent: 3 }));
    await vi.advanceTimersByTimeAsync(6000);
    expect(calls.length).toBe(3);
    expect(got).toEqual(['ok 1', 'fallo sin servicio']);
  });

  it('drops an answer that arrives after the answer to a later request', async () => {
    const calls: ReturnType<typeof deferred>[] = [];
    const ask = newestSummary(() => { const d = deferred(); calls.push(d); return d.promise; });
    const poll = ask();
    const afterApply = ask();
    const later = ask();
    calls[1].resolve(summary({ cpu_percent: 2 }));
    expect((await afterApply)?.cpu_percent).toBe(2);
    calls[0].resolve(summary({ cpu_percent: 1 }));
    expect(await poll).toBeNull();
    calls[2].resolve(summary({ cpu_percent: 3 }));
    expect((await later)?.cpu_percent).toBe(3);
    const failing = ask();
    calls[3].reject('sin servicio');
    await expect(failing).rejects.toBe('sin servicio');
  });

  it('sends nothing while the document is hidden', async () => {
    let hidden = true;
    let calls = 0;
    const stop = startSummaryPoll({
      fetch: () => { calls++; return Promise.resolve(summary()); },
      onSummary: () => {}, onFailure: () => {}, hidden: () => hidden,
    }, 2000);
    await vi.advanceTimersByTimeAsync(4000);
    expect(calls).toBe(0);
    hidden = false;
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls).toBe(1);
    stop();
  });
});

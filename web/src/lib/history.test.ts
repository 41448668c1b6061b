import { describe, expect, it } from 'vitest';
import {
  buildQuery, dayEnd, dayStart, durationText, formatDateTime, monthGrid, placeCalendar, rangeText, sectionLabel,
  shiftMonth, shownDate, statusBadge, statusLabel, summaryCell, validDate,
} from './history';

const noFilters = { text: '', section: '', status: '', from: '', to: '' };

describe('Historial query', () => {
  it('sends every field, empty ones as null', () => {
    expect(buildQuery(noFilters, 0)).toEqual({ text: null, section: null, status: null, from: null, to: null, offset: 0, limit: 25 });
  });
  it('sends the text as typed and the days as local bounds', () => {
    const q = buildQuery({ text: ' Limp ', section: 'clean', status: 'failed', from: '2026-03-05', to: '2026-03-05' }, 50);
    expect(q).toMatchObject({ text: ' Limp ', section: 'clean', status: 'failed', offset: 50, limit: 25 });
    expect(q.from).toBe(new Date(2026, 2, 5, 0, 0, 0).getTime() / 1000);
    // "Hasta" takes the whole day.
    expect(q.to! - q.from!).toBe(86399);
  });
  it.each([['', null], ['2026-02-30', new Date(2026, 2, 2).getTime() / 1000], ['nada', null]])(
    'day start of %j', (text, secs) => expect(dayStart(text)).toBe(secs));
  it('a day end past a later start is still sent', () => {
    expect(dayEnd('2026-01-01')! < dayStart('2026-01-02')!).toBe(true);
  });
});

describe('Historial texts', () => {
  it.each([
    [{ start: 100, end: 100, status: 'completed' }, '0 s'],
    [{ start: 100, end: 159, status: 'completed' }, '59 s'],
    [{ start: 0, end: 125, status: 'completed' }, '2 min 5 s'],
    [{ start: 0, end: 3600, status: 'completed' }, '60 min 0 s'],
    [{ start: 10, end: 5, status: 'completed' }, '0 s'],
    [{ start: 10, end: null, status: 'running' }, 'en curso'],
    [{ start: 10, end: null, status: 'failed' }, '—'],
  ])('duration %#', (r, text) => expect(durationText(r)).toBe(text));
  it.each([
    [{ error: 'falló', summary: 'algo' }, 'falló'],
    [{ error: null, summary: 'algo' }, 'algo'],
    [{ error: null, summary: '' }, '—'],
    [{ error: '', summary: 'algo' }, '—'],
  ])('summary %#', (r, text) => expect(summaryCell(r)).toBe(text));
  it.each([[0, '—'], [null, '—'], [new Date(2026, 2, 5, 9, 5, 7).getTime() / 1000, '5/3/26, 9:05:07']])(
    'date-time %s', (secs, text) => expect(formatDateTime(secs)).toBe(text));
  it.each([[0, 25, '1–25'], [0, 3, '1–3'], [25, 60, '26–50'], [50, 60, '51–60']])('range %i of %i', (o, t, text) =>
    expect(rangeText(o, t)).toBe(text));
  it.each([
    ['clean', 'Limpieza', 'completed', 'Completada', 'badge ok'],
    ['management', 'Gestión remota', 'running', 'En curso', 'badge muted'],
    ['otra', 'otra', 'rara', 'rara', 'badge'],
  ])('labels of %s/%s', (sec, secLabel, st, stLabel, badge) => {
    expect(sectionLabel(sec)).toBe(secLabel);
    expect(statusLabel(st)).toBe(stLabel);
    expect(statusBadge(st)).toBe(badge);
  });
});

describe('date picker', () => {
  it.each([['2026-03-05', true, '05/03/2026'], ['2026-3-5', false, ''], ['', false, ''], ['05/03/2026', false, '']])(
    '%j', (v, ok, shown) => {
      expect(validDate(v)).toBe(ok);
      expect(shownDate(v)).toBe(shown);
    });
  it.each([
    [2026, 1, 6, 28], // February 2026 starts on a Sunday
    [2024, 1, 3, 29], // leap year, starts on a Thursday
    [2026, 5, 0, 30], // June 2026 starts on a Monday
  ])('grid of %i-%i', (y, m, blanks, days) => expect(monthGrid(y, m)).toEqual({ blanks, days }));
  it.each([[2026, 0, -1, 2025, 11], [2026, 11, 1, 2027, 0], [2026, 5, 1, 2026, 6]])('shift %i-%i by %i', (y, m, by, y2, m2) =>
    expect(shiftMonth(y, m, by)).toEqual({ y: y2, m: m2 }));
  it.each([
    ['room below', { left: 100, top: 100, bottom: 140 }, { left: 100, top: 146 }],
    ['opens up', { left: 100, top: 500, bottom: 540 }, { left: 100, bottom: 800 - 494 }],
    ['no room either way stays down', { left: 100, top: 300, bottom: 540 }, { left: 100, top: 546 }],
    ['kept inside the width', { left: 900, top: 100, bottom: 140 }, { left: 1000 - 276, top: 146 }],
  ])('%s', (_n, field, place) => expect(placeCalendar(field, 1000, 800)).toEqual(place));
});

// What the Historial page asks the service and how it shows records and dates.

import { invokeCommand } from './commands';
import { expectKind } from './errors';

export interface OpRecord {
  id: string;
  start: number;
  end: number | null;
  section: string;
  action: string;
  status: string;
  summary: string;
  error: string | null;
  target: string | null;
}

export interface OpQuery {
  text: string | null;
  section: string | null;
  status: string | null;
  from: number | null;
  to: number | null;
  offset: number;
  limit: number;
}

export interface Filters {
  text: string;
  section: string;
  status: string;
  from: string;
  to: string;
}

export const pageSize = 25;

export async function listHistory(query: Partial<OpQuery>): Promise<{ total: number; entries: OpRecord[] }> {
  const reply = await invokeCommand<{ kind: string; total: number; entries: OpRecord[] }>('history', {
    call: { op: 'list', query: { offset: 0, limit: 50, ...query } },
  });
  const page = expectKind(reply, 'page');
  return { total: page.total, entries: page.entries };
}

export async function clearHistory(): Promise<void> {
  await invokeCommand('history', { call: { op: 'clear' } });
}

export const sections: { value: string; label: string }[] = [
  { value: 'clean', label: 'Limpieza' },
  { value: 'optimize', label: 'Optimización' },
  { value: 'security', label: 'Seguridad' },
  { value: 'recovery', label: 'Recuperación' },
  { value: 'uninstall', label: 'Desinstalar' },
  { value: 'support', label: 'Soporte' },
  { value: 'management', label: 'Gestión remota' },
  { value: 'settings', label: 'Configuración' },
];

export const statuses: { value: string; label: string; badge: string }[] = [
  { value: 'running', label: 'En curso', badge: 'badge muted' },
  { value: 'completed', label: 'Completada', badge: 'badge ok' },
  { value: 'failed', label: 'Fallida', badge: 'badge danger' },
  { value: 'cancelled', label: 'Cancelada', badge: 'badge warn' },
];

// Values outside the tables are shown raw; an unknown status gets a plain badge.
export const sectionLabel = (s: string) => sections.find((x) => x.value === s)?.label ?? s;
export const statusLabel = (s: string) => statuses.find((x) => x.value === s)?.label ?? s;
export const statusBadge = (s: string) => statuses.find((x) => x.value === s)?.badge ?? 'badge';

export function filterSet(f: Filters): boolean {
  return f.text !== '' || f.section !== '' || f.status !== '' || f.from !== '' || f.to !== '';
}

// A YYYY-MM-DD day as the Unix seconds of a local time of that day, or null.
function daySeconds(text: string, h: number, m: number, s: number): number | null {
  if (text === '') return null;
  const [y, mo, d] = text.split('-').map(Number);
  const t = new Date(y, mo - 1, d, h, m, s).getTime();
  return Number.isFinite(t) ? Math.floor(t / 1000) : null;
}
export const dayStart = (text: string) => daySeconds(text, 0, 0, 0);
export const dayEnd = (text: string) => daySeconds(text, 23, 59, 59);

// Every field is always sent; empty filters go as null, the text as typed.
export function buildQuery(f: Filters, offset: number): OpQuery {
  return {
    text: f.text === '' ? null : f.text,
    section: f.section === '' ? null : f.section,
    status: f.status === '' ? null : f.status,
    from: dayStart(f.from),
    to: dayEnd(f.to),
    offset,
    limit: pageSize,
  };
}

const dateTime = new Intl.DateTimeFormat('es-ES', { dateStyle: 'short', timeStyle: 'medium' });

// 5/3/26, 9:05:07; zero or missing gives "—".
export function formatDateTime(secs: number | null | undefined): string {
  if (!secs || !Number.isFinite(secs)) return '—';
  return dateTime.format(new Date(secs * 1000));
}

export function durationText(r: Pick<OpRecord, 'start' | 'end' | 'status'>): string {
  if (r.end === null || r.end === undefined) return r.status === 'running' ? 'en curso' : '—';
  const d = Math.max(0, r.end - r.start);
  return d < 60 ? `${d} s` : `${Math.floor(d / 60)} min ${d % 60} s`;
}

export function summaryCell(r: Pick<OpRecord, 'error' | 'summary'>): string {
  const text = r.error !== null && r.error !== undefined ? r.error : r.summary;
  return text ? text : '—';
}

export function rangeText(offset: number, total: number): string {
  return `${offset + 1}–${Math.min(total, offset + pageSize)}`;
}

// ---- the date picker -------------------------------------------------------

export const monthNames = ['enero', 'febrero', 'marzo', 'abril', 'mayo', 'junio', 'julio', 'agosto', 'septiembre',
  'octubre', 'noviembre', 'diciembre'];
export const weekdayInitials = ['L', 'M', 'X', 'J', 'V', 'S', 'D'];

export const validDate = (v: string) => /^\d{4}-\d{2}-\d{2}$/.test(v);

export function shownDate(v: string): string {
  if (!validDate(v)) return '';
  const [y, m, d] = v.split('-');
  return `${d}/${m}/${y}`;
}

const two = (n: number) => String(n).padStart(2, '0');
export const dateText = (y: number, m: number, d: number) => `${String(y).padStart(4, '0')}-${two(m + 1)}-${two(d)}`;
export function todayText(now = new Date()): string {
  return dateText(now.getFullYear(), now.getMonth(), now.getDate());
}

// Month m counts from 0. Blank cells before the 1st put Monday first.
export function monthGrid(y: number, m: number): { blanks: number; days: number } {
  return { blanks: (new Date(y, m, 1).getDay() + 6) % 7, days: new Date(y, m + 1, 0).getDate() };
}

export function shiftMonth(y: number, m: number, by: number): { y: number; m: number } {
  const t = y * 12 + m + by;
  return { y: Math.floor(t / 12), m: ((t % 12) + 12) % 12 };
}

export interface PopPlace { left: number; top?: number; bottom?: number }

// Above the field when there is no room for the calendar below and there is above.
export function placeCalendar(field: { left: number; top: number; bottom: number }, winW: number, winH: number): PopPlace {
  const left = Math.min(field.left, winW - 276);
  const below = winH - field.bottom;
  if (below < 330 && field.top > 330) return { left, bottom: winH - (field.top - 6) };
  return { left, top: field.bottom + 6 };
}

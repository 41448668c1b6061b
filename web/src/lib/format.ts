// Number, size and time texts in the Spanish (Spain) conventions.

const units = ['KB', 'MB', 'GB', 'TB'];

// 512 -> "512 B", 1536 -> "1,5 KB", 150 MiB -> "150 MB"; beyond TB it stays in TB.
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 1024) return `${Number.isFinite(n) ? Math.max(0, Math.trunc(n)) : 0} B`;
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  // Round first so 99.96 does not print as "100,0".
  let text = value.toFixed(1);
  if (value >= 100 || Number(text) >= 100) text = value.toFixed(0);
  return `${text.replace('.', ',')} ${units[unit]}`;
}

const countFormat = new Intl.NumberFormat('es-ES');

// "1 archivo", "2 archivos", "12.345 archivos" (es-ES groups from five digits on).
export function formatCount(n: number, singular: string, plural: string): string {
  return `${countFormat.format(n)} ${n === 1 ? singular : plural}`;
}

// 59 -> "59 s", 3600 -> "1 h 0 min", 90061 -> "1 d 1 h".
export function formatUptime(secs: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(secs) ? secs : 0));
  if (s < 60) return `${s} s`;
  const min = Math.floor(s / 60);
  if (min < 60) return `${min} min`;
  const h = Math.floor(min / 60);
  if (h < 24) return `${h} h ${min % 60} min`;
  return `${Math.floor(h / 24)} d ${h % 24} h`;
}

export const notAvailable = 'No disponible';

const longDateTime = new Intl.DateTimeFormat('es-ES', { dateStyle: 'long', timeStyle: 'short' });

// Unix seconds as a long local date with hours and minutes.
export function formatLongDateTime(secs: number | null | undefined): string {
  if (secs === null || secs === undefined || secs === 0 || !Number.isFinite(secs)) return notAvailable;
  return longDateTime.format(new Date(secs * 1000));
}

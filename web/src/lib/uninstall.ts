// What the Desinstalar page asks the service and derives from its answers.

import { invokeCommand } from './commands';
import { expectKind } from './errors';
import { formatBytes, formatCount } from './format';

export interface AppDto {
  id: string;
  name: string;
  publisher: string;
  version: string;
  install_location: string | null;
  size_kb: number | null;
  scope: string;
  has_uninstaller: boolean;
  has_quiet: boolean;
}

export interface LeftoverDto {
  id: string;
  kind: string;
  target: string;
  value_name: string | null;
  confidence: string;
  size: number;
  category: string;
  why: string;
}

export interface LeftoversDto {
  app_name: string;
  still_installed: boolean;
  items: LeftoverDto[];
}

export interface RemoveFailure {
  id: string;
  target: string;
  reason: string;
}

export interface RemoveSummary {
  // The service lists the removed ids; only their number is shown.
  removed: string[] | number;
  failed: RemoveFailure[];
  bytes_freed: number;
  registry_backup_dir: string | null;
}

type Call = Record<string, unknown>;
const uninstall = <T extends { kind?: unknown }>(call: Call, kind: string) =>
  invokeCommand<T>('uninstall', { call }).then((reply) => expectKind(reply, kind));

export async function fetchApps(): Promise<AppDto[]> {
  return (await uninstall<{ kind: string; items: AppDto[] }>({ op: 'list' }, 'apps')).items;
}
export function fetchLeftovers(id: string): Promise<LeftoversDto> {
  return uninstall<LeftoversDto & { kind: string }>({ op: 'leftovers', id }, 'leftovers');
}
export function fetchLeftoversByName(name: string): Promise<LeftoversDto> {
  return uninstall<LeftoversDto & { kind: string }>({ op: 'leftovers_by_name', name }, 'leftovers');
}
export function removeLeftoverItems(ids: string[]): Promise<RemoveSummary> {
  return uninstall<RemoveSummary & { kind: string }>({ op: 'remove', ids }, 'removed');
}
// Answered only when the uninstaller has ended.
export async function runAppUninstaller(id: string, quiet: boolean): Promise<number> {
  return (await invokeCommand<{ exit_code: number }>('uninstall_run', { id, quiet })).exit_code;
}

export type SortOrder = 'name' | 'size';

const collator = new Intl.Collator('es');

// Filtered by name and publisher, then ordered; a missing size counts as 0
// and equal sizes keep the service's order.
export function shownApps(apps: AppDto[], search: string, sort: SortOrder): AppDto[] {
  const q = search.trim().toLowerCase();
  const kept = q === '' ? [...apps] : apps.filter((a) => `${a.name} ${a.publisher}`.toLowerCase().includes(q));
  if (sort === 'size') return kept.sort((a, b) => (b.size_kb ?? 0) - (a.size_kb ?? 0));
  return kept.sort((a, b) => collator.compare(a.name, b.name));
}

// "—" for a missing or empty size.
export function sizeText(kb: number | null | undefined): string {
  return kb ? formatBytes(kb * 1024) : '—';
}

export function scopeText(app: AppDto): string {
  return app.scope === 'machine' ? 'Todo el equipo' : 'Solo un usuario';
}

// The detail line in parts, each value after its lead-in, so the page can
// isolate the installer's texts from one another.
export function detailParts(app: AppDto): { lead: string; text: string }[] {
  const parts = [{ lead: '', text: app.publisher !== '' ? app.publisher : 'Fabricante desconocido' }];
  if (app.version) parts.push({ lead: ' · versión ', text: app.version });
  if (app.size_kb) parts.push({ lead: ' · ', text: formatBytes(app.size_kb * 1024) });
  return parts;
}

export function detailLine(app: AppDto): string {
  return detailParts(app).map((p) => p.lead + p.text).join('');
}

export function leftoverIcon(kind: string): string {
  return kind === 'folder' ? 'folder' : kind === 'file' ? 'file' : 'key';
}

export function hasSize(item: LeftoverDto): boolean {
  return item.kind === 'folder' || item.kind === 'file';
}

export function safeIds(items: LeftoverDto[]): string[] {
  return items.filter((i) => i.confidence === 'safe').map((i) => i.id);
}

export function tickedBytes(leftovers: LeftoversDto | null, ticked: ReadonlySet<string>): number {
  let sum = 0;
  for (const i of leftovers?.items ?? []) if (ticked.has(i.id)) sum += i.size;
  return sum;
}

export function removeLabel(count: number, bytes: number): string {
  const text = `Eliminar ${formatCount(count, 'resto', 'restos')}`;
  return bytes > 0 ? `${text} (${formatBytes(bytes)})` : text;
}

export function removedCount(summary: RemoveSummary): number {
  return Array.isArray(summary.removed) ? summary.removed.length : summary.removed;
}

// The result's count (shown in bold) and what follows it.
export function doneLine(summary: RemoveSummary): { count: string; rest: string } {
  const count = formatCount(removedCount(summary), 'resto eliminado', 'restos eliminados');
  const freed = summary.bytes_freed > 0 ? ` · ${formatBytes(summary.bytes_freed)} liberados` : '';
  return { count, rest: `${freed}. ` };
}

// The search by name needs at least four characters that are not blanks at the ends.
export function nameQueryReady(name: string): boolean {
  return name.trim().length >= 4;
}

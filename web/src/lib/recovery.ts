// What the Recuperación page reads from the service and derives from it. The
// requests all go through the `recover` command with one call object.

import { invokeCommand } from './commands';
import { expectKind } from './errors';
import { formatBytes, formatCount } from './format';

export type Tab = 'bin' | 'deleted' | 'deep' | 'disks';
export type Mode = 'deleted' | 'deep' | 'partitions';
export type Phase = 'idle' | 'scanning' | 'restoring' | 'done' | 'cancelled' | 'failed';

export interface VolumeDto { letter: string; label: string; fs: string; total: number; free?: number; kind?: string }
export interface DiskDto { number: number; size: number }
export interface BinItemDto {
  id: string; name: string; original_path: string; size: number; deleted: number | null; is_dir: boolean;
}
export interface RestoreFailure { id: string; reason: string }
export interface RestoreSummary { dest: string; files: unknown[]; failed: RestoreFailure[]; bytes: number }
export interface RecoverStatus {
  phase: Phase; mode: Mode; source_label: string; done: number; total: number; found: number; message: string;
  restore: RestoreSummary | null; notes: string[];
}
export interface RecoverItem {
  id: string; name: string; path: string; size: number; mtime: number | null; health: string; intact_pct: number;
  category: string; note: string | null;
}
export interface PartitionDto { offset: number; size: number; fs: string; in_table: boolean; from_backup: boolean; name: string }
export interface PreviewDto { format: string; data: string; note: string }
export interface Source { kind: 'volume' | 'disk' | 'image'; target: string; offset?: number; from_backup?: boolean; size?: number }

export const pageSize = 200;
export const pollMs = 700;
export const filterQuietMs = 300;

type Kinded<T> = T & { kind: string };

async function recover<T>(call: Record<string, unknown>, kind: string | null): Promise<T> {
  const reply = await invokeCommand<Kinded<T>>('recover', { call });
  return (kind === null ? reply : expectKind(reply, kind)) as T;
}

export const fetchVolumes = async () => (await recover<{ items: VolumeDto[] }>({ op: 'volumes' }, 'volumes')).items;
export const fetchDisks = async () => (await recover<{ items: DiskDto[] }>({ op: 'disks' }, 'disks')).items;
export const fetchRecycleBin = async (volume: string) =>
  (await recover<{ items: BinItemDto[] }>({ op: 'bin_list', volume }, 'bin')).items;
export const restoreRecycleBinItems = (volume: string, ids: string[], dest: string) =>
  recover<RestoreSummary>({ op: 'bin_restore', volume, ids, dest, allow_same_drive: false }, 'restored');
export async function startRecoveryScan(source: Source, mode: Mode): Promise<void> {
  await recover({ op: 'scan_start', source: { offset: 0, from_backup: false, size: 0, ...source }, mode }, null);
}
export const fetchRecoveryStatus = () => recover<RecoverStatus>({ op: 'status' }, 'status');
export async function cancelRecovery(): Promise<void> {
  await recover({ op: 'cancel' }, null);
}
export const fetchRecoveryResults = (offset: number, limit: number, query: string | null) =>
  recover<{ total: number; items: RecoverItem[] }>({ op: 'results', offset, limit, query }, 'results');
export const fetchPartitions = async () =>
  (await recover<{ items: PartitionDto[] }>({ op: 'partition_list' }, 'partitions')).items;
export async function restoreRecoveryResults(ids: string[], dest: string, allowSameDrive = false): Promise<void> {
  await recover({ op: 'restore', ids, dest, allow_same_drive: allowSameDrive }, null);
}
export const fetchPreview = (id: string) => recover<PreviewDto>({ op: 'preview', id }, 'preview');

const dateFormat = new Intl.DateTimeFormat('es-ES');

// Unix seconds as a local es-ES date (5/3/2024); nothing or 0 gives "—".
export function formatDate(secs: number | null | undefined): string {
  if (secs === null || secs === undefined || secs === 0 || !Number.isFinite(secs)) return '—';
  return dateFormat.format(new Date(secs * 1000));
}

export function healthLabel(item: Pick<RecoverItem, 'health' | 'intact_pct'>): string {
  switch (item.health) {
    case 'good': return 'Intacto';
    case 'partial': return `Parcial (${item.intact_pct}%)`;
    case 'lost': return 'Sobrescrito';
    case 'unsupported': return 'No recuperable';
    default: return 'Sin comprobar';
  }
}

export function healthBadge(health: string): 'ok' | 'warn' | 'danger' | 'muted' {
  return health === 'good' ? 'ok' : health === 'partial' ? 'warn' : health === 'lost' ? 'danger' : 'muted';
}

export const jobRunning = (s: RecoverStatus | null) => s !== null && (s.phase === 'scanning' || s.phase === 'restoring');

export function percentOf(s: RecoverStatus | null): number {
  if (!s || !(s.total > 0)) return 0;
  return Math.min(100, Math.round((s.done * 100) / s.total));
}

export function selectedBytes(results: RecoverItem[], selection: ReadonlySet<string>): number {
  let sum = 0;
  for (const r of results) if (selection.has(r.id)) sum += r.size;
  return sum;
}

export function volumeOption(v: VolumeDto): { value: string; label: string } {
  return { value: v.letter, label: `${v.letter}: ${v.label === '' ? 'Sin nombre' : v.label} · ${v.fs} · ${formatBytes(v.total)}` };
}

export function diskOptions(disks: DiskDto[]): { value: string; label: string }[] {
  if (disks.length === 0) return [{ value: '0', label: 'Disco 0' }];
  return disks.map((d) => ({ value: String(d.number), label: `Disco ${d.number} · ${formatBytes(d.size)}` }));
}

// The job box shows while a job runs, and after one failed or was cancelled.
export function showJobBox(s: RecoverStatus | null): boolean {
  return s !== null && s.phase !== 'idle' && (jobRunning(s) || s.phase === 'failed' || s.phase === 'cancelled');
}

export function jobTitle(s: RecoverStatus): string {
  if (s.phase === 'scanning') return s.message === '' ? 'Analizando' : s.message;
  if (s.phase === 'restoring') return 'Recuperando archivos';
  if (s.phase === 'cancelled') return 'Cancelado';
  return 'No se pudo completar';
}

// "40%", or while restoring "40%· 12 de 30".
export function progressLine(s: RecoverStatus): string {
  const p = `${percentOf(s)}%`;
  return s.phase === 'restoring' ? `${p}· ${s.done} de ${s.total}` : p;
}

export function showResults(tab: Tab, s: RecoverStatus | null, loaded: number, filter: string): boolean {
  if (tab === 'bin' || !s || (s.mode !== 'deleted' && s.mode !== 'deep') || s.phase === 'scanning') return false;
  return loaded > 0 || filter !== '' || (s.phase === 'done' && s.found === 0 && s.restore === null);
}

// Ticked rows of "good" and "unknown", replacing the ticks.
export function intactIds(results: RecoverItem[]): Set<string> {
  return new Set(results.filter((r) => r.health === 'good' || r.health === 'unknown').map((r) => r.id));
}

export const queryOf = (filter: string): string | null => (filter.trim() === '' ? null : filter.trim());

// The service refuses such a destination; this only warns before it does.
export function sameDriveWarning(volume: string, destination: string, s: RecoverStatus | null): boolean {
  if (volume === '' || !s) return false;
  return destination.trim().toUpperCase().startsWith(`${volume.toUpperCase()}:`) && s.source_label.startsWith('Unidad');
}

export function binRestoreInfo(r: RestoreSummary): string {
  let text = `${formatCount(r.files.length, 'elemento recuperado', 'elementos recuperados')} en ${r.dest}.`;
  if (r.failed.length > 0) text += ` No se pudo: ${r.failed.map((f) => f.reason).join(' · ')}`;
  return text;
}

export function restoreInfo(r: RestoreSummary): string {
  let text = `${formatCount(r.files.length, 'archivo recuperado', 'archivos recuperados')} (${formatBytes(r.bytes)}) en ${r.dest}.`;
  if (r.failed.length > 0) text += ` ${formatCount(r.failed.length, 'no se pudo recuperar', 'no se pudieron recuperar')}.`;
  return text;
}

export const sameDriveRefusal = (text: string) => text.includes('es el origen');

// A partition explored with the search's own source, or the current choices.
export function partitionSourceOf(base: Source, p: PartitionDto): Source {
  return { ...base, offset: p.offset, size: p.size, from_backup: p.from_backup };
}

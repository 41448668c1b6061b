// What the Seguridad page and the scan-path chooser derive from the service's
// security replies, and the few timers and counters they run on.

import { invokeCommand } from './commands';
import { expectKind } from './errors';
import { formatBytes, formatCount } from './format';

export type Tab = 'protect' | 'scan' | 'quarantine' | 'exclusions' | 'history';

export const tabs: { id: Tab; label: string; icon: string }[] = [
  { id: 'protect', label: 'Protección', icon: 'shield-halved' },
  { id: 'scan', label: 'Analizar', icon: 'magnifying-glass' },
  { id: 'quarantine', label: 'Cuarentena', icon: 'box-archive' },
  { id: 'exclusions', label: 'Exclusiones', icon: 'ban' },
  { id: 'history', label: 'Historial', icon: 'clock-rotate-left' },
];

export interface EngineInfo {
  id?: string;
  name: string;
  available: boolean;
  detail: string;
}

export interface Detection {
  id: string;
  path: string;
  threat: string;
  engine: string;
  sha256: string | null;
  size: number;
  state: 'detected' | 'quarantined' | 'failed' | string;
}

export interface ScanProgress {
  state: 'idle' | 'running' | 'finished' | 'cancelled' | 'failed' | string;
  stage: string;
  current: string | null;
  message: string | null;
  files_scanned: number;
  bytes_scanned: number;
  detections: Detection[];
}

export interface SecurityStatus {
  kind?: string;
  engines: EngineInfo[];
  realtime_enabled: boolean;
  pack_version: number | null;
  realtime_events: Detection[];
  progress: ScanProgress;
}

export interface QuarantineItem {
  id: string;
  original_path: string;
  threat: string;
  engine: string;
  size: number;
  quarantined_at: number;
}

export interface HistoryEntry {
  at: number;
  action: string;
  path: string;
  threat: string;
  source: string;
}

export interface QuarantineResult {
  done: string[];
  failed: { id: string; reason: string }[];
}

export interface PathInfo {
  path: string;
  exists: boolean;
  readable: boolean;
  is_dir: boolean;
  problem: string | null;
}

// ---- commands -------------------------------------------------------------------------------

type Reply = { kind?: unknown } & Record<string, unknown>;

function security(call: Record<string, unknown>): Promise<Reply | null> {
  return invokeCommand<Reply | null>('security', { call });
}

async function expecting<T>(call: Record<string, unknown>, kind: string): Promise<T> {
  return expectKind(await security(call), kind) as unknown as T;
}

export const fetchSecurityStatus = () => expecting<SecurityStatus>({ op: 'status' }, 'status');
export const startScan = async (kind: 'quick' | 'full' | 'custom', path: string | null) => {
  await security({ op: 'scan_start', kind, path });
};
export const cancelScan = async () => {
  await security({ op: 'scan_cancel' });
};
export const quarantine = (ids: string[]) => expecting<QuarantineResult>({ op: 'quarantine', ids }, 'quarantined');
export const listQuarantine = async () =>
  (await expecting<{ items: QuarantineItem[] }>({ op: 'quarantine_list' }, 'quarantine_list')).items;
export const restoreQuarantined = async (id: string) => {
  await security({ op: 'restore', id });
};
export const deleteQuarantined = async (id: string) => {
  await security({ op: 'delete_quarantined', id });
};
const paths = async (call: Record<string, unknown>) => (await expecting<{ paths: string[] }>(call, 'exclusions')).paths;
export const listExclusions = () => paths({ op: 'exclusion_list' });
export const addExclusion = (path: string) => paths({ op: 'exclusion_add', path });
export const removeExclusion = (path: string) => paths({ op: 'exclusion_remove', path });
export const fetchHistory = async () =>
  (await expecting<{ entries: HistoryEntry[] }>({ op: 'history' }, 'history')).entries;
export const setRealtime = async (enabled: boolean) => {
  await security({ op: 'realtime_set', enabled });
};
export const updateSignatures = async () =>
  (await expecting<{ message: string }>({ op: 'update' }, 'updated')).message;
export const checkPath = (path: string) => expecting<PathInfo>({ op: 'check_path', path }, 'path_info');
export const pickPath = (kind: 'folder' | 'file') => invokeCommand<string | null>('pick_path', { kind });

// ---- labels and texts -----------------------------------------------------------------------

const actionLabels: Record<string, string> = {
  detected: 'Detectada',
  quarantined: 'En cuarentena',
  restored: 'Restaurada',
  deleted: 'Eliminada',
  failed: 'No se pudo aislar',
};
export const historyActionLabel = (action: string) => actionLabels[action] ?? action;

const alertLabels: Record<string, string> = {
  detected: 'Sin resolver',
  quarantined: 'En cuarentena',
  failed: 'No se pudo aislar',
};
export const alertStateLabel = (state: string) => alertLabels[state] ?? '';

export const sourceLabel = (source: string) =>
  source === 'realtime' ? 'tiempo real' : source === 'scan' ? 'análisis' : 'manual';

const dateTime = new Intl.DateTimeFormat('es-ES', {
  day: 'numeric', month: 'numeric', year: 'numeric', hour: 'numeric', minute: '2-digit', second: '2-digit',
});

// Unix seconds as local "7/3/2025, 9:05:03".
export function formatDateTime(secs: number): string {
  return dateTime.format(new Date(secs * 1000));
}

export const packHint = (version: number | null | undefined) =>
  version ? `Paquete de firmas v${version}` : 'Solo reglas incluidas en el programa';

export const isRunning = (p: ScanProgress | undefined) => p?.state === 'running';

export const unresolved = (p: ScanProgress | undefined) =>
  (p?.detections ?? []).filter((d) => d.state === 'detected' || d.state === 'failed');

export function progressTitle(p: ScanProgress): string {
  if (p.state === 'running') return p.stage === '' ? 'Analizando' : p.stage;
  return p.state === 'cancelled' ? 'Análisis cancelado' : 'Análisis terminado';
}

export function progressLine(p: ScanProgress): string {
  let line = `${formatCount(p.files_scanned, 'archivo analizado', 'archivos analizados')} · ${formatBytes(p.bytes_scanned)}`;
  if (p.current !== null && p.current !== undefined) line += ` · ${p.current}`;
  return line;
}

export function detectionLine(d: Detection): string {
  const size = formatBytes(d.size);
  return d.sha256 ? `${size} · SHA-256 ${d.sha256.slice(0, 16)}…` : size;
}

// The two notices after a quarantine: what was isolated, and why the rest was not.
export function quarantineOutcome(r: QuarantineResult): { message: string | null; error: string | null } {
  return {
    message: r.done.length > 0 ? `${formatCount(r.done.length, 'amenaza aislada', 'amenazas aisladas')} en la cuarentena.` : null,
    error: r.failed.length > 0 ? r.failed.map((f) => f.reason).join(' · ') : null,
  };
}

// ---- the scan-path chooser ------------------------------------------------------------------

// Trimmed, then without one pair of surrounding double quotes, then trimmed again.
export function normalisePath(text: string): string {
  let t = text.trim();
  if (t.length >= 2 && t.startsWith('"') && t.endsWith('"')) t = t.slice(1, -1).trim();
  return t;
}

// Only an answer for exactly this path, existing, readable and without a problem, counts.
export function pathIsValid(info: PathInfo | null, text: string): boolean {
  return info !== null && info.path === normalisePath(text) && info.exists && info.readable &&
    (info.problem === null || info.problem === undefined);
}

export type PathState =
  | { kind: 'checking' }
  | { kind: 'problem'; text: string }
  | { kind: 'valid'; text: string }
  | { kind: 'empty' }
  | { kind: 'none' };

export function pathState(checking: boolean, info: PathInfo | null, text: string): PathState {
  if (checking) return { kind: 'checking' };
  if (info && info.problem !== null && info.problem !== undefined) return { kind: 'problem', text: info.problem };
  if (pathIsValid(info, text)) {
    return { kind: 'valid', text: `${info!.is_dir ? 'Carpeta o unidad' : 'Archivo'} accesible: se analizará todo su contenido.` };
  }
  if (normalisePath(text) === '') return { kind: 'empty' };
  return { kind: 'none' };
}

// Numbers requests so that only the answer of the latest one is used.
export class Latest {
  private n = 0;
  next(): number {
    return ++this.n;
  }
  is(n: number): boolean {
    return n === this.n;
  }
}

// ---- the status poll ------------------------------------------------------------------------

export interface PollOptions {
  tick: () => Promise<void>;
  hidden: () => boolean;
  intervalMs: number;
}

// Ticks at once and then every interval; a tick is skipped while the previous
// one still waits or while the document is hidden. The returned function stops it.
export function startPoll({ tick, hidden, intervalMs }: PollOptions): () => void {
  let waiting = false;
  let stopped = false;
  const run = () => {
    if (stopped || waiting || hidden()) return;
    waiting = true;
    void tick().finally(() => {
      waiting = false;
    });
  };
  run();
  const timer = setInterval(run, intervalMs);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}

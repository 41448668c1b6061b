// What the Optimización page derives from the service's records, and the
// summary poll that feeds it.

import { formatCount } from './format';
import type { Named } from './outside';

export type Tab = 'summary' | 'startup' | 'processes' | 'advanced';

export const tabs: { id: Tab; label: string; icon: string }[] = [
  { id: 'summary', label: 'Resumen', icon: 'chart-simple' },
  { id: 'startup', label: 'Inicio', icon: 'power-off' },
  { id: 'processes', label: 'Procesos', icon: 'list-check' },
  { id: 'advanced', label: 'Avanzado', icon: 'sliders' },
];

export interface DiskInfo {
  mount: string;
  total: number;
  free: number;
}

export type RecommendationAction = { kind: 'apply' } | { kind: 'goto'; page: string };

export interface Recommendation {
  id: string;
  severity: 'info' | 'warn';
  text: string;
  action?: RecommendationAction | null;
}

export interface SystemSummary {
  cpu_percent: number;
  cpu_cores: number;
  mem_total: number;
  mem_used: number;
  uptime_secs: number;
  process_count: number;
  disks: DiskInfo[];
  startup_enabled?: number | null;
  recommendations: Recommendation[];
}

export interface ReportItem {
  id: string;
  ok: boolean;
  detail: string;
}

export interface OptimizeReport {
  items: ReportItem[];
  freed_bytes: number;
}

export interface StartupEntry {
  id: string;
  name: string;
  command: string;
  scope: 'user' | 'machine';
  source: string;
  enabled: boolean;
  target_exists?: boolean | null;
}

export interface ProcessInfo {
  pid: number;
  start_time: number;
  name: string;
  memory: number;
  cpu_percent: number;
  protected: boolean;
}

export interface PowerPlan {
  guid: string;
  name: string;
  active: boolean;
}

export interface AdvancedState {
  power_plans: PowerPlan[];
  hibernation_enabled?: boolean | null;
  hiberfil_bytes?: number | null;
}

// 0..100, halves rounded up; nothing to measure against reads 0.
export function percentOf(value: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.round((value * 100) / total));
}

// Taken from the unrounded figure, so 74.6 % stays normal while it reads 75 %.
export function loadLevel(percent: number): 'danger' | 'warn' | '' {
  if (percent >= 90) return 'danger';
  if (percent >= 75) return 'warn';
  return '';
}

export function formatSinceBoot(secs: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(secs) ? secs : 0));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  return d >= 1 ? `${d} d ${h} h` : `${h} h ${m} min`;
}

const reportLabels: Record<string, string> = {
  disable_broken_startup: 'Entradas de inicio rotas',
  clean_temp: 'Archivos temporales',
};

export function reportLabel(id: string): string {
  return Object.hasOwn(reportLabels, id) ? reportLabels[id] : id;
}

export function applicable(summary: SystemSummary | null): Recommendation[] {
  return summary ? summary.recommendations.filter((r) => r.action?.kind === 'apply') : [];
}

export function oneClickLabel(busy: boolean, applicableCount: number): string {
  if (busy) return 'Optimizando…';
  return applicableCount > 0 ? 'Optimizar ahora' : 'Todo optimizado';
}

export function factsLine(s: SystemSummary): string {
  let line = `Encendido desde hace ${formatSinceBoot(s.uptime_secs)} · ${formatCount(s.process_count, 'proceso', 'procesos')}`;
  if (s.startup_enabled !== null && s.startup_enabled !== undefined) {
    line += ` · ${formatCount(s.startup_enabled, 'programa de inicio activo', 'programas de inicio activos')}`;
  }
  return line;
}

// "3,1 %", "12,0 %".
export function formatCpu(percent: number): string {
  const p = Number.isFinite(percent) ? percent : 0;
  return `${p.toFixed(1).replace('.', ',')} %`;
}

export const processRowLimit = 200;

export function filterProcesses(list: ProcessInfo[], filter: string): ProcessInfo[] {
  const needle = filter.trim().toLowerCase();
  if (needle === '') return list;
  return list.filter((p) => p.name.toLowerCase().includes(needle));
}

// Where a "goto" recommendation leads: a tab of this page or another page.
export function gotoTarget(page: string): { tab: Tab } | { page: string } {
  const prefix = 'optimize:';
  if (page.startsWith(prefix)) {
    const rest = page.slice(prefix.length);
    if (tabs.some((t) => t.id === rest)) return { tab: rest as Tab };
  }
  return { page };
}

export function startupMessage(entry: StartupEntry): Named {
  return {
    before: '«', name: entry.name,
    after: entry.enabled ? '» ya no arrancará con Windows. Puedes volver a activarlo cuando quieras.' : '» volverá a arrancar con Windows.',
  };
}

export function hibernationMessage(enabled: boolean): string {
  return enabled ? 'Hibernación activada.' : 'Hibernación desactivada: se libera el archivo de hibernación.';
}

export const summaryIntervalMs = 2000;

// The page asks for the summary from its poll and after its own actions, and
// the answers may overtake each other: each call resolves to null when an
// answer to a later call was already delivered, so an old figure never
// replaces a newer one.
export function newestSummary(fetch: () => Promise<SystemSummary>): () => Promise<SystemSummary | null> {
  let asked = 0;
  let shown = 0;
  return async () => {
    const mine = ++asked;
    const s = await fetch();
    if (mine < shown) return null;
    shown = mine;
    return s;
  };
}

export interface PollHooks {
  // Null: a newer answer is already on screen.
  fetch: () => Promise<SystemSummary | null>;
  onSummary: (s: SystemSummary) => void;
  onFailure: (e: unknown) => void;
  hidden: () => boolean;
}

// Ticks at once and then every interval; a tick is skipped while the previous
// request waits or the document is hidden. After stop() nothing that was
// still on its way is delivered.
export function startSummaryPoll(hooks: PollHooks, intervalMs = summaryIntervalMs): () => void {
  let stopped = false;
  let waiting = false;
  const tick = async () => {
    if (stopped || waiting || hooks.hidden()) return;
    waiting = true;
    try {
      const s = await hooks.fetch();
      if (!stopped && s) hooks.onSummary(s);
    } catch (e) {
      if (!stopped) hooks.onFailure(e);
    } finally {
      waiting = false;
    }
  };
  void tick();
  const timer = setInterval(() => void tick(), intervalMs);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}

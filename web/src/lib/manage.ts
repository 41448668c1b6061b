// Remote management and automatic maintenance, as the management card shows them.

import { invokeCommand } from './commands';

export interface ManageSettings {
  remote_enabled: boolean;
  auto_clean: boolean;
  auto_days: number;
}

export interface ManageLog {
  at: number;
  kind: string;
  ok: boolean;
  detail: string;
}

export interface ManageState {
  settings: ManageSettings;
  next_auto: number | null;
  log: ManageLog[];
}

export const intervalOptions = [1, 3, 7, 14, 30].map((n) => ({ value: String(n), label: n === 1 ? 'día' : `${n} días` }));

const kindLabels: Record<string, string> = {
  diagnostics: 'Diagnóstico pedido por el técnico',
  pack_update: 'Actualización de firmas pedida por el técnico',
  maintenance: 'Mantenimiento pedido por el técnico',
  auto_clean: 'Mantenimiento automático',
};

export function logKindLabel(kind: string): string {
  return Object.hasOwn(kindLabels, kind) ? kindLabels[kind] : kind;
}

const shortDateTime = new Intl.DateTimeFormat('es-ES', { dateStyle: 'short', timeStyle: 'short' });

export function manageDate(unixSecs: number): string {
  return shortDateTime.format(new Date(unixSecs * 1000));
}

export function getManage(): Promise<ManageState> {
  return invokeCommand<ManageState>('manage', { call: { op: 'get' } });
}

export function setManage(s: ManageSettings): Promise<ManageState> {
  return invokeCommand<ManageState>('manage', {
    call: { op: 'set', remote_enabled: s.remote_enabled, auto_clean: s.auto_clean, auto_days: s.auto_days },
  });
}

export function runManageNow(): Promise<ManageState> {
  return invokeCommand<ManageState>('manage', { call: { op: 'run_now' } });
}

// A change sends the loaded settings with the days shown and the one changed
// setting laid over them.
export function changedSettings(loaded: ManageSettings, days: number, change: Partial<ManageSettings>): ManageSettings {
  return { ...loaded, auto_days: days, ...change };
}

// A new interval is sent at once only while automatic maintenance is on.
export function sendsInterval(loaded: ManageSettings | null): boolean {
  return loaded?.auto_clean === true;
}

export function nextRunLine(state: ManageState): string | null {
  if (!state.settings.auto_clean || state.next_auto === null || state.next_auto === undefined) return null;
  return `Próxima ejecución: ${manageDate(state.next_auto)}`;
}

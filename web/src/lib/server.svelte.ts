// The server card's data: it outlives the card, so a check made once stays
// on screen when the Soporte page is shown again.

import { invokeCommand } from './commands';

export interface ServerStatus {
  configured: boolean;
  url: string | null;
  source: string;
  reachable: boolean | null;
  kind: string;
  message: string;
  latency_ms: number | null;
  checked_at: number;
}

export const serverStore = $state<{ status: ServerStatus | null; checking: boolean; error: string | null }>({
  status: null,
  checking: false,
  error: null,
});

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export async function refreshServerStatus(): Promise<ServerStatus | null> {
  serverStore.checking = true;
  serverStore.error = null;
  try {
    serverStore.status = await invokeCommand<ServerStatus>('server', { call: { op: 'check' } });
  } catch (e) {
    serverStore.error = messageOf(e);
  } finally {
    serverStore.checking = false;
  }
  return serverStore.status;
}

// null asks the service to forget the stored address. A failure reaches the
// caller and leaves the status and the error as they were.
export async function saveServerAddress(url: string | null): Promise<ServerStatus> {
  serverStore.checking = true;
  try {
    const status = await invokeCommand<ServerStatus>('server', { call: { op: 'set', url } });
    serverStore.status = status;
    serverStore.error = null;
    return status;
  } finally {
    serverStore.checking = false;
  }
}

export type Tone = 'muted' | 'ok' | 'danger';

export function serverTone(status: ServerStatus | null, checking: boolean): Tone {
  if (checking && !status) return 'muted';
  if (!status) return 'muted';
  if (status.reachable === true) return 'ok';
  if (status.kind === 'not_configured') return 'muted';
  return 'danger';
}

export function serverTitle(status: ServerStatus | null, checking: boolean, error: string | null): string {
  if (checking && !status) return 'Comprobando el servidor…';
  if (status) {
    if (status.reachable === true) return 'Servidor conectado';
    if (status.kind === 'not_configured') return 'Servidor sin configurar';
    return 'Sin conexión con el servidor';
  }
  return error !== null ? 'No se pudo comprobar el servidor' : 'Servidor sin comprobar';
}

const sourceLabels: Record<string, string> = {
  env: 'variable VELDRIN_SERVER',
  file: 'archivo server.json',
  none: 'sin configurar',
};

export function sourceLabel(source: string): string {
  return Object.hasOwn(sourceLabels, source) ? sourceLabels[source] : source;
}

const shortTime = new Intl.DateTimeFormat('es-ES', { timeStyle: 'short' });

export function checkTime(unixSecs: number): string {
  return shortTime.format(new Date(unixSecs * 1000));
}

// An address from the environment variable is not put in the field.
export function draftFor(status: ServerStatus | null): string {
  return status?.source === 'file' ? (status.url ?? '') : '';
}

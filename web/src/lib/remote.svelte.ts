// The remote-assistance session as the interface follows it: the agent's
// status and chat every 1.5 seconds, and what waits on the Soporte page.

import { desktop, invokeCommand } from './commands';
import { listTickets, unreadCount } from './support';

export interface RemoteStatus {
  active: boolean;
  state: string;
  mode: string;
  reason: string | null;
  frames: number;
  error: string | null;
}

export interface ChatLine {
  from: 'tech' | 'me';
  text: string;
}

export const remoteStore = $state<{ status: RemoteStatus | null; chat: ChatLine[]; unread: number }>({
  status: null,
  chat: [],
  unread: 0,
});

export const remotePollMs = 1500;
// The tickets are counted on the first tick and then on every 20th (about 30 s).
export const unreadEvery = 20;

let tickCount = 0;
// Ticks overlap; an answer asked for before the one already applied is
// dropped, so a slow old answer never brings back a session that ended.
let statusAsked = 0;
let statusShown = 0;
let unreadAsked = 0;
let unreadShown = 0;

const endTexts: Record<string, string> = {
  ended_by_user: 'Terminaste la sesión.',
  ended_by_tech: 'El técnico terminó la sesión.',
  ticket_closed: 'Se cerró el ticket.',
  expired: 'La petición caducó.',
  denied: 'Rechazaste la petición.',
  cancelled: 'El técnico canceló la petición.',
  device_gone: 'Se perdió la conexión.',
  max_time: 'La sesión llegó al tiempo máximo.',
  connection_lost: 'Se perdió la conexión.',
  capture_failed: 'No se pudo capturar la pantalla.',
  server_rejected: 'El servidor cerró la sesión.',
  replaced: 'Se sustituyó por otra petición.',
};

export function endReasonText(reason: string): string {
  return Object.hasOwn(endTexts, reason) ? endTexts[reason] : 'La sesión remota terminó.';
}

// The end notice of the Soporte page: a session that stopped and said why.
export function endNotice(status: RemoteStatus | null): string | null {
  if (!status || status.active || status.reason === null || status.reason === undefined || status.reason === '') return null;
  return endReasonText(status.reason);
}

async function pollStatus(): Promise<void> {
  const asked = ++statusAsked;
  let status: RemoteStatus;
  try {
    status = await invokeCommand<RemoteStatus>('remote_status');
  } catch {
    return;
  }
  if (asked < statusShown) return;
  statusShown = asked;
  remoteStore.status = status.state === 'none' ? null : status;
  if (!status.active) return;
  try {
    const lines = await invokeCommand<string[]>('remote_chat');
    // The agent hands each line out once: none may be dropped here.
    for (const text of lines) remoteStore.chat.push({ from: 'tech', text });
  } catch {
    // The next tick asks again.
  }
}

async function countUnread(): Promise<void> {
  const asked = ++unreadAsked;
  try {
    const tickets = await listTickets();
    if (asked < unreadShown) return;
    unreadShown = asked;
    remoteStore.unread = unreadCount(tickets);
  } catch {
    // The count keeps its last value.
  }
}

export async function remoteTick(): Promise<void> {
  await pollStatus();
  const n = tickCount++;
  if (n % unreadEvery === 0) await countUnread();
}

export function startRemotePolling(): () => void {
  if (!desktop) return () => {};
  void remoteTick();
  const timer = setInterval(() => void remoteTick(), remotePollMs);
  return () => clearInterval(timer);
}

// The user's own line shows at once, before the agent has it.
export async function sendRemoteChat(text: string): Promise<void> {
  remoteStore.chat.push({ from: 'me', text });
  await invokeCommand('remote_say', { text });
}

export async function stopRemoteSession(): Promise<void> {
  await invokeCommand('remote_stop');
  // Whatever a tick asked before the stop is older than this.
  statusShown = ++statusAsked;
  remoteStore.status = null;
}

export async function withdrawControl(): Promise<void> {
  await invokeCommand('remote_control', { control: false });
}

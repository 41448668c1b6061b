// Support tickets as the Soporte page reads them from the server's documents,
// which the service relays untouched as JSON text.

import { invokeCommand } from './commands';

export interface SupportReply {
  json: string;
  server: string;
}

export interface TicketRemote {
  state?: string;
  mode_requested?: string;
  tech?: string;
}

export interface TicketSummary {
  id: string;
  number: number | string;
  subject: string;
  status: string;
  unread?: number;
  updated?: string | number;
  remote?: TicketRemote | null;
}

export interface TicketMessage {
  id: string | number;
  author: string;
  at?: string | number;
  body: string;
}

export interface Ticket extends TicketSummary {
  messages?: TicketMessage[];
}

export interface RemoteAnswer {
  session_id?: string;
  token?: string;
}

async function support(call: Record<string, unknown>): Promise<{ reply: SupportReply; doc: unknown }> {
  const reply = await invokeCommand<SupportReply>('support', { call });
  // A body that is not JSON fails the action with the reader's own text.
  return { reply, doc: JSON.parse(reply.json) as unknown };
}

function field<T>(doc: unknown, key: string): T {
  return (doc !== null && typeof doc === 'object' ? (doc as Record<string, unknown>)[key] : undefined) as T;
}

export async function listTickets(): Promise<TicketSummary[]> {
  const list = field<TicketSummary[] | undefined>((await support({ op: 'list' })).doc, 'tickets');
  return Array.isArray(list) ? list : [];
}

export async function getTicket(id: string): Promise<Ticket> {
  return field<Ticket>((await support({ op: 'get', id })).doc, 'ticket');
}

export async function createTicket(subject: string, body: string): Promise<Ticket> {
  return field<Ticket>((await support({ op: 'create', subject, body })).doc, 'ticket');
}

export async function replyTicket(id: string, body: string): Promise<Ticket> {
  return field<Ticket>((await support({ op: 'reply', id, body })).doc, 'ticket');
}

// The answer always goes to the server; a session starts only when the user
// allowed it and the server opened one (it then sends a token).
export async function answerRemoteRequest(id: string, allow: boolean, control: boolean): Promise<void> {
  const { reply, doc } = await support({ op: 'remote', id, allow, control });
  const answer = (doc ?? {}) as RemoteAnswer;
  if (!allow || typeof answer.token !== 'string' || answer.token === '') return;
  await invokeCommand('remote_start', { server: reply.server, sessionId: answer.session_id, token: answer.token });
}

// The text a failed action shows: only a leading "needs_admin: " is removed.
export function supportErrorText(e: unknown): string {
  const text = e instanceof Error ? e.message : String(e);
  return text.startsWith('needs_admin: ') ? text.slice('needs_admin: '.length) : text;
}

const statusLabels: Record<string, string> = {
  open: 'Esperando respuesta',
  answered: 'Respondido',
  closed: 'Cerrado',
};

export function statusLabel(status: unknown): string {
  return typeof status === 'string' ? (statusLabels[status] ?? '') : '';
}

const shortDateTime = new Intl.DateTimeFormat('es-ES', { dateStyle: 'short', timeStyle: 'short' });

// ISO 8601 text or milliseconds since 1970, as "5/3/26, 9:05"; anything
// else is shown as it came.
export function formatTicketTime(value: unknown): string {
  if (value === null || value === undefined || value === '') return '';
  const ms = typeof value === 'number' ? value : typeof value === 'string' ? Date.parse(value) : NaN;
  if (!Number.isFinite(ms)) return String(value);
  return shortDateTime.format(new Date(ms));
}

export function unreadBadge(unread: unknown): string | null {
  const n = typeof unread === 'number' && Number.isFinite(unread) ? unread : 0;
  if (n === 0) return null;
  return `${n} ${n === 1 ? 'nuevo' : 'nuevos'}`;
}

// What waits for the user on the Soporte page: new messages plus pending
// requests for remote access.
export function unreadCount(tickets: TicketSummary[]): number {
  let total = 0;
  for (const t of tickets) {
    if (typeof t.unread === 'number' && Number.isFinite(t.unread)) total += t.unread;
    if (t.remote?.state === 'requested') total += 1;
  }
  return total;
}

export function authorLine(author: unknown): string {
  if (author === 'staff') return 'Soporte';
  if (author === 'system') return 'Aviso';
  return 'Tú';
}

export function pendingRequest(ticket: Ticket | null): TicketRemote | null {
  return ticket?.remote?.state === 'requested' ? ticket.remote : null;
}

export interface ConsentChoice {
  label: string;
  icon: string;
  cls: string;
  allow: boolean;
  control: boolean;
}

// The question and the buttons of a pending request, by the mode asked for.
// The question is also given as the technician's name and what they ask, so
// the page can isolate the name (it comes from the server) from the sentence.
export function consentOf(remote: TicketRemote): { question: string; tech: string; asks: string; choices: ConsentChoice[] } {
  const tech = remote.tech ?? '';
  const deny: ConsentChoice = { label: 'Rechazar', icon: 'xmark', cls: 'btn danger', allow: false, control: false };
  if (remote.mode_requested === 'control') {
    const asks = ' pide permiso para ver y controlar tu equipo.';
    return {
      question: tech + asks, tech, asks,
      choices: [
        { label: 'Permitir ver y controlar', icon: 'computer-mouse', cls: 'btn', allow: true, control: true },
        { label: 'Permitir solo ver', icon: 'eye', cls: 'btn secondary', allow: true, control: false },
        deny,
      ],
    };
  }
  const asks = ' pide permiso para ver tu equipo.';
  return {
    question: tech + asks, tech, asks,
    choices: [{ label: 'Permitir ver', icon: 'eye', cls: 'btn', allow: true, control: false }, deny],
  };
}

// A subject needs three characters after trimming and the body some text.
export function canCreate(subject: string, body: string, busy: boolean): boolean {
  return !busy && Array.from(subject.trim()).length >= 3 && body.trim() !== '';
}

import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  calls: [] as { cmd: string; args?: Record<string, unknown> }[],
  answers: {} as Record<string, (args?: Record<string, unknown>) => unknown>,
}));
vi.mock('./commands', () => ({
  desktop: true,
  invokeCommand: async (cmd: string, args?: Record<string, unknown>) => {
    bridge.calls.push({ cmd, args });
    const answer = bridge.answers[cmd];
    if (!answer) throw `orden sin respuesta en la prueba: ${cmd}`;
    return answer(args);
  },
}));

import {
  answerRemoteRequest, authorLine, canCreate, consentOf, createTicket, formatTicketTime, getTicket, listTickets,
  pendingRequest, replyTicket, statusLabel, supportErrorText, unreadBadge, unreadCount,
} from './support';

const server = 'http://127.0.0.1:8765';
const replyWith = (doc: unknown) => () => ({ json: JSON.stringify(doc), server });
const id = '0f0e0d0c-0b0a-0908-0706-050403020100';

beforeEach(() => {
  bridge.calls.length = 0;
  for (const k of Object.keys(bridge.answers)) delete bridge.answers[k];
});

describe('ticket calls', () => {
  const ticket = { id, number: 7, subject: 'Lento', status: 'open', messages: [] };
  it.each([
    ['list', () => listTickets(), { op: 'list' }, { tickets: [ticket] }, [ticket]],
    ['get', () => getTicket(id), { op: 'get', id }, { ticket }, ticket],
    ['create', () => createTicket(' Lento ', 'Va lento\n'), { op: 'create', subject: ' Lento ', body: 'Va lento\n' }, { ticket }, ticket],
    ['reply', () => replyTicket(id, 'gracias'), { op: 'reply', id, body: 'gracias' }, { ticket }, ticket],
  ])('%s sends its call and reads its document', async (_, run, call, doc, result) => {
    bridge.answers.support = replyWith(doc);
    expect(await run()).toEqual(result);
    expect(bridge.calls).toEqual([{ cmd: 'support', args: { call } }]);
  });

  it('a body that is not JSON fails with the reader text', async () => {
    bridge.answers.support = () => ({ json: '<html>', server });
    await expect(listTickets()).rejects.toThrow(SyntaxError);
  });

  it('the service refusal reaches the caller', async () => {
    bridge.answers.support = () => { throw 'Identificador de ticket no válido.'; };
    await expect(getTicket('x')).rejects.toBe('Identificador de ticket no válido.');
  });
});

describe('answerRemoteRequest', () => {
  const sid = '11111111-2222-3333-4444-555555555555';
  it.each([
    ['refusing', false, false, { session_id: sid, token: 'tok' }, false],
    ['allowing without a token', true, false, { session_id: sid }, false],
    ['allowing with an empty token', true, true, { session_id: sid, token: '' }, false],
    ['allowing to view', true, false, { session_id: sid, token: 'tok' }, true],
    ['allowing control', true, true, { session_id: sid, token: 'tok' }, true],
  ])('%s', async (_, allow, control, answer, starts) => {
    bridge.answers.support = replyWith(answer);
    bridge.answers.remote_start = () => null;
    await answerRemoteRequest(id, allow, control);
    expect(bridge.calls[0]).toEqual({ cmd: 'support', args: { call: { op: 'remote', id, allow, control } } });
    expect(bridge.calls.slice(1)).toEqual(
      starts ? [{ cmd: 'remote_start', args: { server, sessionId: sid, token: 'tok' } }] : [],
    );
  });

  it('a failed start fails the answer with its text', async () => {
    bridge.answers.support = replyWith({ session_id: 'roto', token: 'tok' });
    bridge.answers.remote_start = () => { throw 'sesión remota no válida'; };
    await expect(answerRemoteRequest(id, true, false)).rejects.toBe('sesión remota no válida');
  });
});

describe('texts', () => {
  it.each([
    ['needs_admin: Hace falta ser administrador.', 'Hace falta ser administrador.'],
    [new Error('Esta función solo está disponible en la aplicación de escritorio.'), 'Esta función solo está disponible en la aplicación de escritorio.'],
    ['Error: queda como está', 'Error: queda como está'],
    [new SyntaxError('Unexpected token'), 'Unexpected token'],
  ])('error %s', (e, text) => expect(supportErrorText(e)).toBe(text));

  it.each([['open', 'Esperando respuesta'], ['answered', 'Respondido'], ['closed', 'Cerrado'], ['waiting', ''], [undefined, '']])(
    'status %s', (s, label) => expect(statusLabel(s)).toBe(label));

  it.each([[0, null], [undefined, null], [1, '1 nuevo'], [2, '2 nuevos']])('unread %s', (n, text) => expect(unreadBadge(n)).toBe(text));

  it.each([['staff', 'Soporte'], ['system', 'Aviso'], ['client', 'Tú'], ['otro', 'Tú']])('author %s', (a, line) => expect(authorLine(a)).toBe(line));

  it('dates from ISO text and from milliseconds read alike', () => {
    const at = new Date(2026, 2, 5, 9, 5);
    expect(formatTicketTime(at.toISOString())).toBe('5/3/26, 9:05');
    expect(formatTicketTime(at.getTime())).toBe('5/3/26, 9:05');
    expect(formatTicketTime('ayer')).toBe('ayer');
    expect(formatTicketTime(undefined)).toBe('');
  });
});

describe('derived', () => {
  it('a ticket with 2 unread and a pending request counts 3', () => {
    expect(unreadCount([{ id: 'a', number: 1, subject: '', status: 'open', unread: 2, remote: { state: 'requested' } }])).toBe(3);
    expect(unreadCount([{ id: 'a', number: 1, subject: '', status: 'open', remote: { state: 'active' } }])).toBe(0);
  });

  it('only a requested remote is pending', () => {
    const t = (state: string) => ({ id, number: 1, subject: '', status: 'open', remote: { state } });
    expect(pendingRequest(t('requested'))).toEqual({ state: 'requested' });
    expect(pendingRequest(t('active'))).toBeNull();
    expect(pendingRequest(null)).toBeNull();
  });

  it.each([
    ['control', 'Ana pide permiso para ver y controlar tu equipo.',
      [['Permitir ver y controlar', true, true], ['Permitir solo ver', true, false], ['Rechazar', false, false]]],
    ['view', 'Ana pide permiso para ver tu equipo.', [['Permitir ver', true, false], ['Rechazar', false, false]]],
    ['otro', 'Ana pide permiso para ver tu equipo.', [['Permitir ver', true, false], ['Rechazar', false, false]]],
  ])('a request for %s', (mode, question, choices) => {
    const c = consentOf({ state: 'requested', mode_requested: mode, tech: 'Ana' });
    expect(c.question).toBe(question);
    expect(c.tech).toBe('Ana');
    expect(c.tech + c.asks).toBe(question);
    expect(c.choices.map((x) => [x.label, x.allow, x.control])).toEqual(choices);
  });

  it.each([
    ['ab', 'texto', false, false],
    ['  ab  ', 'texto', false, false],
    ['abc', 'texto', false, true],
    [' abc ', '   ', false, false],
    ['abc', 'texto', true, false],
    ['ñé😀', 'x', false, true],
  ])('subject %j body %j busy %s', (subject, body, busy, ok) => expect(canCreate(subject, body, busy)).toBe(ok));
});

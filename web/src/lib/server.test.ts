import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  calls: [] as { cmd: string; args?: Record<string, unknown> }[],
  answer: (() => null) as (args?: Record<string, unknown>) => unknown,
}));
vi.mock('./commands', () => ({
  desktop: true,
  invokeCommand: async (cmd: string, args?: Record<string, unknown>) => {
    bridge.calls.push({ cmd, args });
    return bridge.answer(args);
  },
}));

import {
  draftFor, refreshServerStatus, saveServerAddress, serverStore, serverTitle, serverTone, sourceLabel,
  type ServerStatus,
} from './server.svelte';

const status = (over: Partial<ServerStatus>): ServerStatus => ({
  configured: true, url: 'https://soporte.example', source: 'file', reachable: true, kind: 'ok',
  message: 'El servidor responde.', latency_ms: 12, checked_at: 1_700_000_000, ...over,
});
const down = status({ reachable: false, kind: 'refused', message: 'No hay ningún servidor…' });
const none = status({ configured: false, url: null, source: 'none', reachable: null, kind: 'not_configured' });

beforeEach(() => {
  bridge.calls.length = 0;
  serverStore.status = null;
  serverStore.error = null;
  serverStore.checking = false;
});

describe('tone and title', () => {
  it.each([
    ['checking, nothing yet', null, true, null, 'muted', 'Comprobando el servidor…'],
    ['checking again keeps the last status', status({}), true, null, 'ok', 'Servidor conectado'],
    ['reachable', status({}), false, null, 'ok', 'Servidor conectado'],
    ['not configured', none, false, null, 'muted', 'Servidor sin configurar'],
    ['unreachable', down, false, null, 'danger', 'Sin conexión con el servidor'],
    ['a failed first check', null, false, 'needs_admin: x', 'muted', 'No se pudo comprobar el servidor'],
    ['never checked', null, false, null, 'muted', 'Servidor sin comprobar'],
  ] as const)('%s', (_, s, checking, error, tone, title) => {
    expect(serverTone(s, checking)).toBe(tone);
    expect(serverTitle(s, checking, error)).toBe(title);
  });

  it.each([['env', 'variable VELDRIN_SERVER'], ['file', 'archivo server.json'], ['none', 'sin configurar'], ['otra', 'otra']])(
    'source %s', (s, label) => expect(sourceLabel(s)).toBe(label));

  it('the editor starts with the stored address only', () => {
    expect(draftFor(status({ source: 'file' }))).toBe('https://soporte.example');
    expect(draftFor(status({ source: 'env' }))).toBe('');
    expect(draftFor(null)).toBe('');
  });
});

describe('store', () => {
  it('a failed check keeps the previous status and records the text', async () => {
    bridge.answer = () => status({});
    await refreshServerStatus();
    bridge.answer = () => { throw 'el servicio cerró la conexión'; };
    await refreshServerStatus();
    expect(serverStore.status?.reachable).toBe(true);
    expect(serverStore.error).toBe('el servicio cerró la conexión');
    expect(serverStore.checking).toBe(false);
    expect(bridge.calls[0]).toEqual({ cmd: 'server', args: { call: { op: 'check' } } });
  });

  it('a save sends the address or null and shares the checking flag', async () => {
    let seen = false;
    bridge.answer = () => { seen = serverStore.checking; return none; };
    serverStore.error = 'antes';
    await saveServerAddress(null);
    expect(seen).toBe(true);
    expect(bridge.calls[0]).toEqual({ cmd: 'server', args: { call: { op: 'set', url: null } } });
    expect(serverStore.status?.kind).toBe('not_configured');
    expect(serverStore.error).toBeNull();
  });

  it('a failed save reaches the caller and changes nothing', async () => {
    serverStore.status = down;
    serverStore.error = 'antes';
    bridge.answer = () => { throw 'needs_admin: Cambiar la dirección del servidor necesita permisos de administrador.'; };
    await expect(saveServerAddress('https://otro.example')).rejects.toMatch(/^needs_admin: /);
    expect(serverStore.status).toBe(down);
    expect(serverStore.error).toBe('antes');
    expect(serverStore.checking).toBe(false);
  });
});

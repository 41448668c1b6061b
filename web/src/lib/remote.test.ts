import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A fake desktop program: each command answers from `answers`, or from a
// promise the test settles itself when it needs answers out of order.
const bridge = vi.hoisted(() => {
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const answers: Record<string, (args?: Record<string, unknown>) => unknown> = {};
  return {
    calls,
    answers,
    invoke: async (cmd: string, args?: Record<string, unknown>) => {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      if (!answer) throw `orden sin respuesta en la prueba: ${cmd}`;
      return answer(args);
    },
  };
});
vi.mock('./commands', () => ({ desktop: true, invokeCommand: bridge.invoke }));

type Remote = typeof import('./remote.svelte');
let remote: Remote;

const none = { active: false, state: 'none', mode: 'view', reason: null, frames: 0, error: null };
const active = (mode = 'view') => ({ active: true, state: 'active', mode, reason: null, frames: 3, error: null });
const ended = (reason: string) => ({ active: false, state: 'ended', mode: 'view', reason, frames: 9, error: null });

function ticketsAnswer(tickets: unknown[]) {
  return () => ({ json: JSON.stringify({ tickets }), server: 'http://127.0.0.1:1' });
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const count = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).length;

beforeEach(async () => {
  bridge.calls.length = 0;
  for (const k of Object.keys(bridge.answers)) delete bridge.answers[k];
  bridge.answers.support = ticketsAnswer([]);
  // Every test starts with the store and tick counter of a fresh interface.
  vi.resetModules();
  remote = await import('./remote.svelte');
});

afterEach(() => vi.useRealTimers());

describe('remoteTick status and chat', () => {
  it('without a session keeps status null and asks no chat', async () => {
    bridge.answers.remote_status = () => none;
    await remote.remoteTick();
    expect(remote.remoteStore.status).toBeNull();
    expect(count('remote_chat')).toBe(0);
  });

  it('an active session takes the technician lines once, in order', async () => {
    bridge.answers.remote_status = () => active('control');
    const batches = [['hola', 'voy a mirar'], [], ['listo']];
    bridge.answers.remote_chat = () => batches.shift() ?? [];
    for (let i = 0; i < 3; i++) await remote.remoteTick();
    expect(remote.remoteStore.status?.mode).toBe('control');
    expect(remote.remoteStore.chat).toEqual([
      { from: 'tech', text: 'hola' }, { from: 'tech', text: 'voy a mirar' }, { from: 'tech', text: 'listo' },
    ]);
  });

  it('a failed status call changes nothing; a failed chat call keeps the new status', async () => {
    bridge.answers.remote_status = () => active();
    bridge.answers.remote_chat = () => ['uno'];
    await remote.remoteTick();
    bridge.answers.remote_status = () => { throw 'el agente no responde'; };
    await remote.remoteTick();
    expect(remote.remoteStore.status?.state).toBe('active');
    bridge.answers.remote_status = () => active('control');
    bridge.answers.remote_chat = () => { throw 'sin chat'; };
    await remote.remoteTick();
    expect(remote.remoteStore.status?.mode).toBe('control');
    expect(remote.remoteStore.chat).toEqual([{ from: 'tech', text: 'uno' }]);
  });

  it('a session that ended by itself stays with its reason, and chat of earlier sessions stays', async () => {
    bridge.answers.remote_status = () => active();
    bridge.answers.remote_chat = () => ['de la primera'];
    await remote.remoteTick();
    bridge.answers.remote_status = () => ended('ended_by_tech');
    await remote.remoteTick();
    expect(remote.remoteStore.status).toMatchObject({ active: false, reason: 'ended_by_tech' });
    expect(remote.endNotice(remote.remoteStore.status)).toBe('El técnico terminó la sesión.');
    bridge.answers.remote_status = () => active();
    bridge.answers.remote_chat = () => ['de la segunda'];
    await remote.remoteTick();
    expect(remote.endNotice(remote.remoteStore.status)).toBeNull();
    expect(remote.remoteStore.chat.map((l) => l.text)).toEqual(['de la primera', 'de la segunda']);
  });
});

describe('end notice', () => {
  it.each([
    ['ended_by_user', 'Terminaste la sesión.'],
    ['device_gone', 'Se perdió la conexión.'],
    ['connection_lost', 'Se perdió la conexión.'],
    ['replaced', 'Se sustituyó por otra petición.'],
    ['toString', 'La sesión remota terminó.'],
    ['algo_nuevo', 'La sesión remota terminó.'],
  ])('%s', (reason, text) => expect(remote.endNotice(ended(reason))).toBe(text));

  it.each([
    ['no status', null],
    ['an active session', { ...active(), reason: 'ended_by_user' }],
    ['an ended session without a reason', { ...ended('x'), reason: null }],
  ])('is absent for %s', (_, status) => expect(remote.endNotice(status)).toBeNull());
});

describe('unread badge', () => {
  it('is counted on the first tick and then every 20th', async () => {
    bridge.answers.remote_status = () => none;
    for (let i = 0; i < 41; i++) await remote.remoteTick();
    // Ticks 1, 21 and 41.
    expect(count('support')).toBe(3);
    expect(bridge.calls.find((c) => c.cmd === 'support')?.args).toEqual({ call: { op: 'list' } });
  });

  it('adds unread messages and one for each pending request', async () => {
    bridge.answers.remote_status = () => none;
    bridge.answers.support = ticketsAnswer([
      { id: 'a', unread: 2, remote: { state: 'requested' } },
      { id: 'b', unread: 0, remote: { state: 'active' } },
      { id: 'c', unread: 1 },
    ]);
    await remote.remoteTick();
    expect(remote.remoteStore.unread).toBe(4);
  });

  it('keeps its value when the list fails', async () => {
    bridge.answers.remote_status = () => none;
    bridge.answers.support = ticketsAnswer([{ id: 'a', unread: 2 }]);
    await remote.remoteTick();
    bridge.answers.support = () => { throw 'No hay ningún servidor configurado'; };
    for (let i = 0; i < 20; i++) await remote.remoteTick();
    expect(count('support')).toBe(2);
    expect(remote.remoteStore.unread).toBe(2);
  });
});

describe('overlapping ticks', () => {
  it('drop a status answer asked before the one already shown', async () => {
    const slow = deferred<unknown>();
    let n = 0;
    bridge.answers.remote_status = () => (n++ === 0 ? slow.promise : ended('ended_by_tech'));
    const first = remote.remoteTick();
    await remote.remoteTick();
    expect(remote.remoteStore.status?.reason).toBe('ended_by_tech');
    slow.resolve(active());
    await first;
    expect(remote.remoteStore.status?.reason).toBe('ended_by_tech');
    expect(count('remote_chat')).toBe(0);
  });

  it('never bring back a session the user stopped', async () => {
    const slow = deferred<unknown>();
    bridge.answers.remote_status = () => slow.promise;
    bridge.answers.remote_stop = () => null;
    bridge.answers.remote_chat = () => ['tarde'];
    const tickInFlight = remote.remoteTick();
    await remote.stopRemoteSession();
    slow.resolve(active());
    await tickInFlight;
    expect(remote.remoteStore.status).toBeNull();
    // The next tick asks afresh and is shown.
    bridge.answers.remote_status = () => none;
    await remote.remoteTick();
    expect(remote.remoteStore.status).toBeNull();
  });

  it('drop an unread count asked before the one shown', async () => {
    const slow = deferred<unknown>();
    bridge.answers.remote_status = () => none;
    bridge.answers.support = () => slow.promise;
    const first = remote.remoteTick();
    // Ticks 2..20 ask nothing; tick 21 counts again.
    for (let i = 0; i < 19; i++) await remote.remoteTick();
    bridge.answers.support = ticketsAnswer([{ id: 'a', unread: 5 }]);
    await remote.remoteTick();
    expect(remote.remoteStore.unread).toBe(5);
    slow.resolve(ticketsAnswer([{ id: 'a', unread: 1 }])());
    await first;
    expect(remote.remoteStore.unread).toBe(5);
  });
});

describe('user actions', () => {
  it('a chat line shows before remote_say answers', async () => {
    const say = deferred<unknown>();
    bridge.answers.remote_say = () => say.promise;
    const sent = remote.sendRemoteChat('¿me ves?');
    expect(remote.remoteStore.chat).toEqual([{ from: 'me', text: '¿me ves?' }]);
    say.resolve(null);
    await sent;
    expect(bridge.calls.at(-1)).toEqual({ cmd: 'remote_say', args: { text: '¿me ves?' } });
  });

  it('a failed stop leaves the session as it was', async () => {
    bridge.answers.remote_status = () => active();
    bridge.answers.remote_chat = () => [];
    await remote.remoteTick();
    bridge.answers.remote_stop = () => { throw 'no se pudo'; };
    await expect(remote.stopRemoteSession()).rejects.toBe('no se pudo');
    expect(remote.remoteStore.status?.active).toBe(true);
  });

  it('withdrawing control sends control false', async () => {
    bridge.answers.remote_control = () => null;
    await remote.withdrawControl();
    expect(bridge.calls).toEqual([{ cmd: 'remote_control', args: { control: false } }]);
  });
});

describe('startRemotePolling', () => {
  it('ticks at once, then every 1.5 s until stopped', async () => {
    vi.useFakeTimers();
    bridge.answers.remote_status = () => none;
    const stop = remote.startRemotePolling();
    expect(count('remote_status')).toBe(1);
    await vi.advanceTimersByTimeAsync(4500);
    expect(count('remote_status')).toBe(4);
    stop();
    await vi.advanceTimersByTimeAsync(6000);
    expect(count('remote_status')).toBe(4);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// Each status request waits on a promise the test settles, in any order.
const service = vi.hoisted(() => {
  const pending: ((s: unknown) => void)[] = [];
  return {
    pending,
    fetch: () => new Promise((resolve) => pending.push(resolve)),
  };
});
vi.mock('./commands', () => ({ fetchServiceStatus: service.fetch }));

type Stores = typeof import('./stores.svelte');
let stores: Stores;

beforeEach(async () => {
  service.pending.length = 0;
  vi.useFakeTimers();
  vi.resetModules();
  stores = await import('./stores.svelte');
});

afterEach(() => vi.useRealTimers());

describe('startServicePolling', () => {
  it.each([
    ['an old answer of a service since gone', { version: 'viejo' }, null, null],
    ['an old failure of a service since back', null, { version: 'nuevo' }, { version: 'nuevo' }],
  ])('keeps the newer answer over %s', async (_name, older, newer, want) => {
    const stop = stores.startServicePolling(5000);
    await vi.advanceTimersByTimeAsync(5000);
    expect(service.pending.length).toBe(2);
    service.pending[1](newer);
    await vi.advanceTimersByTimeAsync(0);
    service.pending[0](older);
    await vi.advanceTimersByTimeAsync(0);
    expect(stores.serviceStore.status).toEqual(want);
    expect(stores.serviceStore.checked).toBe(true);
    stop();
  });

  it('answers in order all count', async () => {
    const stop = stores.startServicePolling(5000);
    service.pending[0]({ version: '1' });
    await vi.advanceTimersByTimeAsync(5000);
    expect(stores.serviceStore.status).toEqual({ version: '1' });
    service.pending[1](null);
    await vi.advanceTimersByTimeAsync(0);
    expect(stores.serviceStore.status).toBeNull();
    stop();
  });
});

import { describe, expect, it } from 'vitest';
import { placeList, typeAhead, wrapIndex } from './selectbox';

describe('placeList', () => {
  const box = (top: number) => ({ top, bottom: top + 40, left: 100, width: 200 });
  it.each([
    ['plenty below', 100, 800, false, 280, { top: 146 }],
    ['near the bottom with room above', 700, 800, true, 280, { bottom: 106 }],
    ['tight below, less above', 60, 250, false, 138, { top: 106 }],
    ['tiny window still gets 120 px', 20, 150, false, 120, { top: 66 }],
  ])('%s', (_n, top, h, up, maxHeight, edge) => {
    const p = placeList(box(top), h);
    expect(p).toMatchObject({ up, maxHeight, left: 100, width: 200, ...edge });
  });
});

describe('typeAhead', () => {
  const labels = ['Todos', 'Recuperar', 'Restaurar', 'reinicio'];
  it('r then e within 700 ms finds the first label beginning with re', () => {
    const a = typeAhead({ text: '', at: 0 }, 'r', 1000, labels);
    expect(a.index).toBe(1);
    const b = typeAhead(a.state, 'E', 1500, labels);
    expect(b).toMatchObject({ index: 1, state: { text: 're' } });
    const c = typeAhead(b.state, 's', 1900, labels);
    expect(c.index).toBe(2);
  });
  it('a pause of more than 700 ms starts a new search', () => {
    const a = typeAhead({ text: 're', at: 1000 }, 't', 1701, labels);
    expect(a).toMatchObject({ index: 0, state: { text: 't' } });
  });
  it('no match leaves no index', () => expect(typeAhead({ text: '', at: 0 }, 'z', 5000, labels).index).toBe(-1));
});

describe('wrapIndex', () => {
  it.each([[-1, 3, 2], [3, 3, 0], [1, 3, 1], [0, 0, 0]])('%d of %d -> %d', (i, n, r) => expect(wrapIndex(i, n)).toBe(r));
});

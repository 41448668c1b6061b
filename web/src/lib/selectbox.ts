// Placement and keyboard rules of the drop-down list.

export interface Placement {
  up: boolean;
  left: number;
  width: number;
  top?: number;
  bottom?: number;
  maxHeight: number;
}

// Opens upwards only when below is tight (< 160 px) and above has more room.
export function placeList(rect: { top: number; bottom: number; left: number; width: number }, windowHeight: number): Placement {
  const below = windowHeight - rect.bottom - 12;
  const above = rect.top - 12;
  const up = below < 160 && above > below;
  const maxHeight = Math.min(280, Math.max(120, up ? above : below));
  return up
    ? { up, left: rect.left, width: rect.width, bottom: windowHeight - rect.top + 6, maxHeight }
    : { up, left: rect.left, width: rect.width, top: rect.bottom + 6, maxHeight };
}

export interface TypeAhead {
  text: string;
  at: number;
}

// A key within 700 ms of the last one extends the search; later ones restart it.
export function typeAhead(state: TypeAhead, key: string, now: number, labels: string[]): { state: TypeAhead; index: number } {
  const text = (now - state.at > 700 ? '' : state.text) + key.toLowerCase();
  const index = labels.findIndex((l) => l.toLowerCase().startsWith(text));
  return { state: { text, at: now }, index };
}

export function wrapIndex(i: number, n: number): number {
  return n === 0 ? 0 : ((i % n) + n) % n;
}

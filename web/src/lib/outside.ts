// Text and ids that come from outside the interface (file names, server
// documents, registry values): what the pages must not trust about them.

// Characters that reorder the text around them: marks, embeddings,
// overrides and isolates. A file named "factura\u202Efdp.exe" reads as
// "facturaexe.pdf" unless they are shown.
const bidiControls = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

export type TextPiece = { text: string } | { mark: string };

// Splits a text at its bidirectional controls; each control becomes a mark
// such as "U+202E" that the page can show in their place.
export function bidiPieces(text: string): TextPiece[] {
  const pieces: TextPiece[] = [];
  let from = 0;
  for (const m of text.matchAll(bidiControls)) {
    const at = m.index ?? 0;
    if (at > from) pieces.push({ text: text.slice(from, at) });
    pieces.push({ mark: `U+${m[0].codePointAt(0)!.toString(16).toUpperCase().padStart(4, '0')}` });
    from = at + m[0].length;
  }
  if (from < text.length || pieces.length === 0) pieces.push({ text: text.slice(from) });
  return pieces;
}

// The text with every control written as its mark in angle brackets: what a
// tooltip shows, where no styling is possible.
export function bidiVisible(text: string): string {
  return bidiPieces(text).map((p) => ('mark' in p ? `⟨${p.mark}⟩` : p.text)).join('');
}

// Keys for a keyed list whose ids come from outside: two items with one id,
// or items without one, still get keys of their own. The first item with an
// id keys as that id, so a list that is sound keeps its keys from one load
// to the next.
export function keyed<T>(items: readonly T[] | null | undefined, idOf: (item: T) => unknown): { key: string; item: T }[] {
  const seen = new Map<string, number>();
  // A server may send anything where a list belongs.
  return (Array.isArray(items) ? items : []).map((item: T) => {
    const id = idOf(item);
    const base = id === undefined || id === null ? '' : `${typeof id}:${String(id)}`;
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    return { key: `${n}|${base}`, item };
  });
}

// A sentence around one outside name, kept in three parts so the page can
// isolate the name: joined, it is the sentence as written.
export interface Named {
  before: string;
  name: string;
  after: string;
}

export const namedText = (n: Named | string): string => (typeof n === 'string' ? n : n.before + n.name + n.after);

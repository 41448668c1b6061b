// Failure texts as the pages show them.

function asText(e: unknown): string {
  if (e instanceof Error) return `Error: ${e.message}`;
  if (typeof e === 'object' && e !== null && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

function withoutPrefix(text: string, prefix: string): string {
  return text.startsWith(prefix) ? text.slice(prefix.length).replace(/^\s+/, '') : text;
}

// The message without a leading "Error:" and then without "needs_admin:".
export function cleanError(e: unknown): string {
  const message = e instanceof Error ? e.message : typeof e === 'object' && e !== null && 'message' in e
    ? String((e as { message: unknown }).message) : String(e);
  return withoutPrefix(withoutPrefix(message, 'Error:'), 'needs_admin:');
}

export function isNeedsAdmin(e: unknown): boolean {
  return withoutPrefix(asText(e), 'Error:').startsWith('needs_admin:');
}

export function errorText(e: unknown): string {
  return withoutPrefix(withoutPrefix(asText(e), 'Error:'), 'needs_admin:');
}

// A failure turned into text: a command's own text unchanged, an error raised
// in the interface as "Error: " and its message.
export function failureText(e: unknown): string {
  return asText(e);
}

export function expectKind<T extends { kind?: unknown }>(reply: T | null | undefined, kind: string): T {
  if (reply && reply.kind === kind) return reply;
  throw new Error('respuesta inesperada del servicio');
}

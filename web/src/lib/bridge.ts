// The command bridge: the window's script message handler when the page runs
// inside `veldrin`, otherwise `veldrin-preview`'s POST /invoke with the token
// the page was opened with. Nothing else in the interface knows which.

export type Answer = { ok: unknown } | { error: string };

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

function windowHandler(): MessageHandler | undefined {
  const w = window as unknown as { webkit?: { messageHandlers?: Record<string, MessageHandler> } };
  return w.webkit?.messageHandlers?.veldrin;
}

const token = new URLSearchParams(window.location.search).get('token') ?? '';

// A command's failure is its text, unchanged; only the bridge's own failures
// are Error values.
function settle(answer: Answer): unknown {
  if ('error' in answer) throw answer.error;
  return answer.ok;
}

// Runs one command; resolves with its result, rejects with its text.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = windowHandler();
  if (handler) {
    const reply = await handler.postMessage({ cmd, args });
    return settle(JSON.parse(String(reply)) as Answer) as T;
  }
  const response = await fetch('/invoke', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Veldrin-Token': token },
    body: JSON.stringify({ cmd, args }),
  });
  if (!response.ok) throw new Error(`el puente respondió ${response.status}`);
  return settle((await response.json()) as Answer) as T;
}

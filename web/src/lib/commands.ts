// The one way pages reach the desktop program's commands.

export const standaloneText = 'Esta función solo está disponible en la aplicación de escritorio.';

// Decided once, when the script loads: the window's message handler, or the
// preview's token in the address. The bridge module itself loads later.
function bridgePresent(): boolean {
  if (typeof window === 'undefined') return false;
  const w = window as unknown as { webkit?: { messageHandlers?: Record<string, unknown> } };
  if (w.webkit?.messageHandlers?.veldrin) return true;
  return (new URLSearchParams(window.location.search).get('token') ?? '') !== '';
}

export const desktop: boolean = bridgePresent();

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
let loaded: Promise<Invoke> | null = null;

// The bridge module is loaded on the first command only, once.
function bridge(): Promise<Invoke> {
  loaded ??= import('./bridge').then((m) => m.invoke as Invoke);
  return loaded;
}

export async function invokeCommand<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  if (!desktop) throw new Error(standaloneText);
  const invoke = await bridge();
  return invoke<T>(cmd, args ?? {});
}

export interface ServiceStatus {
  version: string;
  uptime_secs: number;
  [key: string]: unknown;
}

export async function fetchServiceStatus(): Promise<ServiceStatus | null> {
  if (!desktop) return null;
  try {
    return await invokeCommand<ServiceStatus>('service_status');
  } catch {
    return null;
  }
}

export async function relaunchAsAdmin(): Promise<void> {
  if (!desktop) throw new Error('Solo disponible en la aplicación de escritorio.');
  await invokeCommand('relaunch_as_admin');
}

export async function quitApp(): Promise<void> {
  if (!desktop) {
    window.close();
    return;
  }
  await invokeCommand('quit_app');
}

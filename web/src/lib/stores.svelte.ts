// The state every page shares: the service's status and the icon style.

import { fetchServiceStatus, type ServiceStatus } from './commands';
import {
  acceptKitCss, effectiveStyleOf, iconStyles, readKitBanner, storageKey, storedIconStyle, styleClasses,
  type Avail,
} from './icons';

export const serviceStore = $state<{ status: ServiceStatus | null; checked: boolean }>({
  status: null,
  checked: false,
});

function localStore(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export const iconStyleStore = $state({
  style: storedIconStyle(localStore()) as string,
  avail: {} as Avail,
  detail: {} as Record<string, string>,
  checked: false,
  edition: 'unknown' as 'pro' | 'free' | 'unknown',
  major: 0,
  version: '',
  checking: false,
});

// Polls may overlap on a slow service; an answer asked for before the one
// already shown is dropped, so a late old answer never undoes a newer one.
export function startServicePolling(intervalMs = 5000): () => void {
  let asked = 0;
  let shown = 0;
  const poll = async () => {
    const mine = ++asked;
    const status = await fetchServiceStatus();
    if (mine < shown) return;
    shown = mine;
    serviceStore.status = status;
    serviceStore.checked = true;
  };
  void poll();
  const timer = setInterval(() => void poll(), intervalMs);
  return () => clearInterval(timer);
}

export function effectiveIconStyle(): string {
  return effectiveStyleOf(iconStyleStore.style, iconStyleStore.avail);
}

export function iconStyleClasses(id: string): string {
  return styleClasses(id, iconStyleStore.major);
}

export function chooseIconStyle(id: string): void {
  if (iconStyleStore.avail[id] === 'missing') return;
  iconStyleStore.style = id;
  try {
    localStore()?.setItem(storageKey, id);
  } catch {
    // The choice then lasts until the interface reloads.
  }
}

export async function readIconKitCss(): Promise<string> {
  for (const path of ['/fa/css/all.min.css', '/fa/css/all.css']) {
    try {
      const r = await fetch(`${path}?v=${Date.now()}`, { cache: 'no-store' });
      if (!r.ok) continue;
      const text = await r.text();
      if (acceptKitCss(text)) return text;
    } catch {
      // Try the next file.
    }
  }
  return '';
}

function withTimeout<T>(p: Promise<T>, ms: number, fallback: T): Promise<T> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(fallback), ms);
    p.then((v) => { clearTimeout(timer); resolve(v); }, () => { clearTimeout(timer); resolve(fallback); });
  });
}

async function testStyle(id: string, major: number, pattern?: RegExp): Promise<string> {
  const sample = document.createElement('i');
  sample.className = `fa-icon ${styleClasses(id, major)} fa-house`;
  sample.style.cssText = 'position:absolute;visibility:hidden;pointer-events:none';
  document.body.appendChild(sample);
  try {
    const cs = getComputedStyle(sample);
    const custom = cs.getPropertyValue('--_fa-family').trim();
    const family = custom !== '' ? custom : cs.fontFamily;
    const weight = cs.fontWeight;
    if (!/font awesome/i.test(family)) return 'el CSS no define este estilo';
    if (pattern && !pattern.test(family)) return 'el CSS no trae la familia de este estilo';
    const first = family.split(',')[0].trim();
    const quoted = /^["']/.test(first) ? first : `"${first}"`;
    const faces = await withTimeout(document.fonts.load(`${weight} 1em ${quoted}`), 8000, [] as FontFace[]);
    if (faces.length > 0 && faces.every((f) => f.status === 'loaded')) return '';
    return `la fuente (${first}, peso ${weight}) no se pudo cargar: falta el archivo en webfonts/`;
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  } finally {
    sample.remove();
  }
}

// Finds which of the five styles the served kit really draws.
export async function probeIconKit(): Promise<void> {
  iconStyleStore.checking = true;
  const css = await readIconKitCss();
  const banner = readKitBanner(css);
  iconStyleStore.edition = banner.edition;
  iconStyleStore.major = banner.major;
  iconStyleStore.version = banner.version;
  const avail: Avail = {};
  const detail: Record<string, string> = {};
  for (const s of iconStyles) {
    const why = css === '' ? 'No se pudo leer public/fa/css/all.min.css' : await testStyle(s.id, banner.major, s.familyPattern);
    avail[s.id] = why === '' ? 'ok' : 'missing';
    detail[s.id] = why;
  }
  iconStyleStore.avail = avail;
  iconStyleStore.detail = detail;
  iconStyleStore.checked = true;
  iconStyleStore.checking = false;
}

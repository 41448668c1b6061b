// Icon styles of the kit and the pure rules over them.

export type StyleId = 'fa-solid' | 'fa-regular' | 'fa-light' | 'fa-thin' | 'fa-duotone';
export type Avail = Partial<Record<string, 'ok' | 'missing'>>;

export interface IconStyle {
  id: StyleId;
  label: string;
  classes: string;
  familyPattern?: RegExp;
}

export const iconStyles: IconStyle[] = [
  { id: 'fa-solid', label: 'Sólido', classes: 'fa-solid' },
  { id: 'fa-regular', label: 'Regular', classes: 'fa-regular' },
  { id: 'fa-light', label: 'Ligero', classes: 'fa-light' },
  { id: 'fa-thin', label: 'Fino', classes: 'fa-thin' },
  { id: 'fa-duotone', label: 'Duotono', classes: 'fa-duotone fa-solid', familyPattern: /duotone/i },
];

export const storageKey = 'veldrin.iconStyle';
export const defaultStyle: StyleId = 'fa-solid';

export function isStyleId(v: unknown): v is StyleId {
  return iconStyles.some((s) => s.id === v);
}

export function styleLabel(id: string): string {
  return iconStyles.find((s) => s.id === id)?.label ?? id;
}

// The chosen style unless the probe found it missing.
export function effectiveStyleOf(style: string, avail: Avail): string {
  return avail[style] === 'missing' ? defaultStyle : style;
}

// Kit 6 draws duotone with fa-duotone alone; 7 and an unknown version need fa-solid too.
export function styleClasses(id: string, major: number): string {
  if (id === 'fa-duotone') return major >= 1 && major <= 6 ? 'fa-duotone' : 'fa-duotone fa-solid';
  return iconStyles.find((s) => s.id === id)?.classes ?? 'fa-solid';
}

export function storedIconStyle(storage: Pick<Storage, 'getItem'> | null | undefined): StyleId {
  try {
    const v = storage?.getItem(storageKey);
    return isStyleId(v) ? v : defaultStyle;
  } catch {
    return defaultStyle;
  }
}

export interface KitBanner {
  edition: 'pro' | 'free' | 'unknown';
  major: number;
  version: string;
}

// Edition and version from the kit's banner comment at the top of its CSS.
export function readKitBanner(css: string): KitBanner {
  const head = css.slice(0, 800);
  const m = /Font Awesome (Pro|Free)\s+v?(\d+)\.(\d+)(?:\.(\d+))?/i.exec(head);
  if (m) {
    const version = `${m[2]}.${m[3]}${m[4] !== undefined ? `.${m[4]}` : ''}`;
    return { edition: m[1].toLowerCase() === 'pro' ? 'pro' : 'free', major: Number(m[2]), version };
  }
  const any = /Font Awesome (\d+)/.exec(css);
  return {
    edition: /commercial license/i.test(head) ? 'pro' : 'unknown',
    major: any ? Number(any[1]) : 0,
    version: '',
  };
}

// A fetched file counts as the kit's CSS only if it looks like CSS, not an HTML page.
export function acceptKitCss(text: string): boolean {
  if (/^\s*<!doctype/i.test(text)) return false;
  return text.includes('@font-face') || text.includes('.fa-');
}

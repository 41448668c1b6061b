// The pages the shell knows, in sidebar order.

export type PageId =
  | 'center' | 'security' | 'clean' | 'optimize' | 'recovery' | 'uninstall'
  | 'support' | 'history' | 'settings' | 'privacy' | 'about';

export interface PageEntry {
  id: PageId;
  label: string;
  icon: string;
  group: 'primary' | 'secondary';
}

export const pages: PageEntry[] = [
  { id: 'center', label: 'Centro', icon: 'house', group: 'primary' },
  { id: 'security', label: 'Seguridad', icon: 'shield-halved', group: 'primary' },
  { id: 'clean', label: 'Limpieza', icon: 'broom', group: 'primary' },
  { id: 'optimize', label: 'Optimización', icon: 'gauge-high', group: 'primary' },
  { id: 'recovery', label: 'Recuperación', icon: 'rotate-left', group: 'primary' },
  { id: 'uninstall', label: 'Desinstalar', icon: 'trash-can', group: 'primary' },
  { id: 'support', label: 'Soporte', icon: 'headset', group: 'secondary' },
  { id: 'history', label: 'Historial', icon: 'clock-rotate-left', group: 'secondary' },
  { id: 'settings', label: 'Configuración', icon: 'gear', group: 'secondary' },
  { id: 'privacy', label: 'Privacidad', icon: 'lock', group: 'secondary' },
  { id: 'about', label: 'Acerca de', icon: 'circle-info', group: 'secondary' },
];

// The lines of the Acerca de page.

import { formatBytes, notAvailable } from './format';

export interface DriveInfo {
  mount: string;
  fs: string | null;
  total: number;
  free: number;
  removable: boolean;
}

export interface ServiceItem {
  name: string;
  state: string;
  detail: string | null;
}

export interface AboutInfo {
  device_name: string | null;
  os_name: string | null;
  os_version: string | null;
  os_build: string | null;
  arch: string | null;
  user: string | null;
  cpu: string | null;
  cpu_cores: number | null;
  mem_total: number | null;
  mem_available: number | null;
  drives: DriveInfo[];
  app_version: string;
  service_version: string;
  service_started: number;
  elevated: boolean;
  portable: boolean;
  services: ServiceItem[];
  system_uptime_secs: number | null;
  boot_time: number | null;
}

export function orNa(v: string | null | undefined): string {
  return v === null || v === undefined || v === '' ? notAvailable : v;
}

export function osLine(i: Pick<AboutInfo, 'os_name' | 'os_version' | 'os_build'>): string {
  let text = i.os_version || i.os_name || '';
  if (i.os_build) text += `${text ? ' ' : ''}(compilación ${i.os_build})`;
  return text === '' ? notAvailable : text;
}

export function cpuLine(i: Pick<AboutInfo, 'cpu' | 'cpu_cores'>): string {
  const name = orNa(i.cpu);
  return i.cpu_cores ? `${name} · ${i.cpu_cores} núcleos` : name;
}

export function memoryLine(i: Pick<AboutInfo, 'mem_total' | 'mem_available'>): string {
  if (!i.mem_total) return notAvailable;
  const avail = i.mem_available === null || i.mem_available === undefined ? notAvailable : formatBytes(i.mem_available);
  return `${formatBytes(i.mem_total)} en total · ${avail} disponibles`;
}

export function usedPercent(total: number, free: number): number {
  if (!total) return 0;
  return Math.round(((total - free) / total) * 100);
}

export function modeLine(i: Pick<AboutInfo, 'portable' | 'elevated'>): string {
  return `${i.portable ? 'Portable (sin instalar)' : 'Instalado'} · ${
    i.elevated ? 'servicio con permisos de administrador' : 'servicio sin permisos de administrador'}`;
}

export function serviceStateLabel(state: string): string {
  return ({ ok: 'Funcionando', warn: 'Con avisos', off: 'Inactivo' } as Record<string, string>)[state] ?? '';
}

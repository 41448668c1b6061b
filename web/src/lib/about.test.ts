import { describe, expect, it } from 'vitest';
import { cpuLine, memoryLine, modeLine, osLine, serviceStateLabel, usedPercent } from './about';

describe('Acerca de lines', () => {
  it.each([
    [{ os_name: 'Windows 11', os_version: null, os_build: '22631' }, 'Windows 11 (compilación 22631)'],
    [{ os_name: 'Windows', os_version: 'Windows 11 Pro', os_build: '' }, 'Windows 11 Pro'],
    [{ os_name: null, os_version: null, os_build: null }, 'No disponible'],
  ])('os %j', (i, text) => expect(osLine(i)).toBe(text));
  it.each([
    [{ cpu: 'Ryzen', cpu_cores: 8 }, 'Ryzen · 8 núcleos'], [{ cpu: 'Ryzen', cpu_cores: 0 }, 'Ryzen'],
    [{ cpu: 'Ryzen', cpu_cores: null }, 'Ryzen'], [{ cpu: null, cpu_cores: null }, 'No disponible'],
  ])('cpu %j', (i, text) => expect(cpuLine(i)).toBe(text));
  it.each([
    [{ mem_total: 0, mem_available: 5 }, 'No disponible'], [{ mem_total: null, mem_available: null }, 'No disponible'],
    [{ mem_total: 8589934592, mem_available: null }, '8,0 GB en total · No disponible disponibles'],
    [{ mem_total: 8589934592, mem_available: 1073741824 }, '8,0 GB en total · 1,0 GB disponibles'],
  ])('memory %j', (i, text) => expect(memoryLine(i)).toBe(text));
  it.each([[0, 0, 0], [100e9, 25e9, 75], [3, 2, 33], [200, 1, 100]])('used of %d with %d free', (t, f, p) => {
    expect(usedPercent(t, f)).toBe(p);
  });
  it.each([
    [{ portable: true, elevated: false }, 'Portable (sin instalar) · servicio sin permisos de administrador'],
    [{ portable: false, elevated: true }, 'Instalado · servicio con permisos de administrador'],
  ])('mode %j', (i, text) => expect(modeLine(i)).toBe(text));
  it.each([['ok', 'Funcionando'], ['warn', 'Con avisos'], ['off', 'Inactivo'], ['raro', '']])('state %s', (s, l) => {
    expect(serviceStateLabel(s)).toBe(l);
  });
});

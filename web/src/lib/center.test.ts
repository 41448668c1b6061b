import { describe, expect, it } from 'vitest';
import { heroState } from './center';

describe('Centro hero', () => {
  it.each([
    [false, false, true, 'Comprobando el servicio…', false],
    [false, true, true, 'Comprobando el servicio…', false],
    [true, true, true, 'El servicio está activo', true],
    [true, false, true, 'No se puede contactar con el servicio de Veldrin', false],
    [true, false, false, 'Interfaz abierta fuera de la aplicación de escritorio', false],
  ])('checked %s, status %s, desktop %s', (checked, status, desktop, title, ok) => {
    expect(heroState(checked, status, desktop)).toMatchObject({ title, ok });
  });
});

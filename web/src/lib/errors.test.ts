import { describe, expect, it } from 'vitest';
import { cleanError, errorText, expectKind, failureText, isNeedsAdmin } from './errors';

describe('error texts', () => {
  // A command fails with its text; the interface's own failures are Error values.
  const cases: { name: string; e: unknown; clean: string; admin: boolean; failure: string }[] = [
    { name: 'command needing elevation', e: 'needs_admin: Hace falta ser administrador.',
      clean: 'Hace falta ser administrador.', admin: true, failure: 'needs_admin: Hace falta ser administrador.' },
    { name: 'plain command text', e: 'categoría desconocida: x', clean: 'categoría desconocida: x', admin: false,
      failure: 'categoría desconocida: x' },
    { name: 'interface error', e: new Error('Esta función solo está disponible en la aplicación de escritorio.'),
      clean: 'Esta función solo está disponible en la aplicación de escritorio.', admin: false,
      failure: 'Error: Esta función solo está disponible en la aplicación de escritorio.' },
    { name: 'interface error about elevation', e: new Error('needs_admin:  otra'), clean: 'otra', admin: true,
      failure: 'Error: needs_admin:  otra' },
    { name: 'object with a message', e: { message: 'Error:   roto' }, clean: 'roto', admin: false, failure: 'Error:   roto' },
  ];
  it.each(cases)('$name', ({ e, clean, admin, failure }) => {
    expect(cleanError(e)).toBe(clean);
    expect(errorText(e)).toBe(clean);
    expect(isNeedsAdmin(e)).toBe(admin);
    expect(failureText(e)).toBe(failure);
  });
});

describe('expectKind', () => {
  it('passes the expected kind through', () => expect(expectKind({ kind: 'page', n: 1 }, 'page')).toEqual({ kind: 'page', n: 1 }));
  it.each([[null], [{ kind: 'other' }], [{}]])('refuses %j', (r) => {
    expect(() => expectKind(r as { kind?: string } | null, 'page')).toThrow('respuesta inesperada del servicio');
  });
});

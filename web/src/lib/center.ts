// The Centro page's headline, from the service store.

export interface Hero {
  title: string;
  text: string;
  ok: boolean;
}

export function heroState(checked: boolean, hasStatus: boolean, desktop: boolean): Hero {
  if (!checked) return { title: 'Comprobando el servicio…', text: 'Un momento.', ok: false };
  if (hasStatus) return { title: 'El servicio está activo', text: 'Estado de tu equipo.', ok: true };
  if (desktop) {
    return {
      title: 'No se puede contactar con el servicio de Veldrin',
      text: 'El servicio de Windows no está en ejecución. Reinstala Veldrin o inicia «VeldrinService» desde Servicios de Windows.',
      ok: false,
    };
  }
  return {
    title: 'Interfaz abierta fuera de la aplicación de escritorio',
    text: 'Aquí no hay un servicio de Windows al que conectarse, así que no se muestra ningún dato del equipo.',
    ok: false,
  };
}

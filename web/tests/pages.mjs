// Page tests of the shell and the first pages: Centro, Limpieza,
// Configuración, Privacidad and Acerca de, the page policy and a service
// that goes away.
//
//   node pages.mjs BUILD_DIR

import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import {
  address, browser, check, drive, launch, long, nav, openPage, run, scenario, service, shot, violations, widths, writeAged,
} from './harness.mjs';

const userTemp = join(drive, 'Users', 'ana', 'AppData', 'Local', 'Temp');
const winTemp = join(drive, 'Windows', 'Temp');

// A name made to look like markup: the page must show it as text.
const markupName = '<img src=x onerror=alert(1)>.tmp';
// Old temporary files to clean, one recent one that must be left alone.
function makeFixture() {
  writeAged(join(userTemp, 'old1.tmp'), 1000, 7200);
  writeAged(join(userTemp, 'sub', 'old2.tmp'), 2000, 10800);
  writeAged(join(userTemp, markupName), 500, 7200);
  writeAged(join(userTemp, 'recent.tmp'), 300, 0);
  writeAged(join(winTemp, 'setup.log'), 4000, 18000);
}

await run(async () => {
  await launch();
  const url = new URL(address);
  check(url.hostname === '127.0.0.1' && /^[0-9a-f]{48}$/.test(url.searchParams.get('token') ?? ''), 'dirección de la página con su token');

  // The bridge refuses a request without the token and runs nothing.
  const refused = await fetch(new URL('/invoke', url), { method: 'POST', body: '{"cmd":"quit_app"}' });
  check(refused.status === 403, 'el puente sin token responde 403');


  await scenario('Centro', async () => {
    for (const width of widths) {
      const page = await openPage(width);
      await page.getByRole('heading', { name: 'El servicio está activo' }).waitFor(long);
      const detail = await page.getByTestId('service-detail').textContent();
      check(/^\s*Versión 0\.1\.0 · activo \d+ (s|min)\s*$/.test(detail ?? ''), `Centro: versión y tiempo activo a ${width} px (${detail?.trim()})`);
      check((await page.getByTestId('service-value').textContent())?.trim() === 'Conectado', 'Centro: Conectado');
      check(await page.getByRole('button', { name: 'Analizar y optimizar' }).isEnabled(), 'Centro: el botón del resumen se habilita');
      check(await nav(page, 'Centro').evaluate((b) => b.classList.contains('active')), 'Centro: entrada activa en la barra');
      const sidebar = Math.round(await page.locator('nav').evaluate((n) => n.getBoundingClientRect().width));
      check(sidebar === { 1280: 272, 1100: 224, 999: 84 }[width], `barra lateral de ${sidebar} px a ${width} px`);
      await shot(page, 'centro', width);
      // A quick button switches page.
      await page.locator('.quick').getByRole('button', { name: 'Configuración' }).click();
      await page.getByRole('heading', { name: 'Configuración', level: 1 }).waitFor(long);
      await page.close();
    }
  });

  await scenario('Limpieza', async () => {
    for (const width of widths) {
      makeFixture();
      const page = await openPage(width);
      await nav(page, 'Limpieza').click();
      const analyse = page.getByRole('button', { name: 'Analizar', exact: true });
      await analyse.and(page.locator(':enabled')).waitFor(long);
      await shot(page, 'limpieza-inicio', width);
      await analyse.click();
      const userRow = page.locator('.cat[data-id=user_temp]');
      await userRow.waitFor(long);
      check((await userRow.locator('.cat-size strong').textContent()) === '3,4 KB', `Limpieza: temporales del usuario 3,4 KB a ${width} px`);
      check((await userRow.locator('.cat-note').textContent())?.trim() === '1 archivo reciente se respeta (podrían estar en uso).', 'Limpieza: el archivo reciente se respeta');
      check(await userRow.getByRole('checkbox').isChecked(), 'Limpieza: una categoría con archivos sale marcada');
      const bin = page.locator('.cat[data-id=recycle_bin]');
      if (await bin.count() > 0) check(!(await bin.getByRole('checkbox').isChecked()), 'Limpieza: la papelera nunca sale marcada');
      check((await page.getByTestId('selected').textContent()) === '7,3 KB', 'Limpieza: suma de lo seleccionado');
      await userRow.getByRole('button', { name: 'Ver detalle' }).click();
      await userRow.getByText('Dónde se ha buscado').waitFor(long);
      check(await userRow.locator('code', { hasText: markupName }).count() > 0, 'Limpieza: un nombre con marcas se muestra como texto');
      check(await page.locator('img[src=x]').count() === 0, 'Limpieza: ningún nombre se interpreta como HTML');
      await shot(page, 'limpieza-analizado', width);

      // Unticking a row changes the figures; nothing is sent until confirmed.
      await page.locator('.cat[data-id=win_temp]').getByRole('checkbox').uncheck();
      check((await page.getByTestId('selected').textContent()) === '3,4 KB', 'Limpieza: desmarcar cambia la suma');
      await page.getByRole('button', { name: 'Limpiar selección' }).click();
      const confirm = page.getByTestId('confirm');
      await confirm.waitFor(long);
      const text = (await confirm.textContent()) ?? '';
      check(text.includes('Se borrarán 3 archivos (3,4 KB).') && text.includes('Esta acción no se puede deshacer.') &&
        !text.includes('papelera'), 'Limpieza: texto de la confirmación');
      check(await userRow.getByRole('checkbox').isDisabled(), 'Limpieza: en la confirmación no se cambia la selección');
      // The box is scrolled into view by itself.
      await page.waitForFunction(() => {
        const r = document.querySelector('[data-testid=confirm]')?.getBoundingClientRect();
        return r !== undefined && r.top >= 0 && r.bottom <= window.innerHeight;
      }, null, long);
      await shot(page, 'limpieza-confirmar', width);
      await page.getByRole('button', { name: 'Cancelar' }).click();
      await page.getByRole('button', { name: 'Limpiar selección' }).waitFor(long);
      check(existsSync(join(userTemp, 'old1.tmp')), 'Limpieza: cancelar no borra nada');
      await page.getByRole('button', { name: 'Limpiar selección' }).click();
      await page.getByRole('button', { name: 'Sí, limpiar' }).click();

      await page.getByTestId('freed').waitFor(long);
      check((await page.getByTestId('freed').textContent()) === '3,4 KB liberados', `Limpieza: lo liberado a ${width} px`);
      check(!existsSync(join(userTemp, 'old1.tmp')) && !existsSync(join(userTemp, 'sub', 'old2.tmp')), 'Limpieza: los temporales viejos se borran');
      check(existsSync(join(userTemp, 'recent.tmp')) && existsSync(join(winTemp, 'setup.log')), 'Limpieza: lo reciente y lo no marcado quedan');
      const outcome = (await page.locator('.outcome[data-id=user_temp] .cat-desc').textContent())?.trim();
      check(outcome === '3 archivos eliminados · 1 reciente respetado', `Limpieza: línea del resultado (${outcome})`);
      await shot(page, 'limpieza-hecho', width);

      // Clicking the current page keeps it; leaving and coming back starts over.
      await nav(page, 'Limpieza').click();
      check(await page.getByTestId('freed').isVisible(), 'Limpieza: pulsar la página actual no la reinicia');
      await nav(page, 'Centro').click();
      await nav(page, 'Limpieza').click();
      await analyse.waitFor(long);
      check(await page.locator('.cat').count() === 0, 'Limpieza: volver a la página empieza de cero');
      await page.close();
    }
  });

  // A temporary file whose direction override makes "factura\u202Efdp.exe"
  // read as "facturaexe.pdf": before deciding, the user sees the control.
  await scenario('Limpieza, nombres hostiles', async () => {
    const reversed = 'factura\u202Efdp.exe';
    writeAged(join(userTemp, reversed), 700, 7200);
    try {
      for (const width of widths) {
        const page = await openPage(width);
        await nav(page, 'Limpieza').click();
        await page.getByRole('button', { name: 'Analizar', exact: true }).and(page.locator(':enabled')).click();
        const userRow = page.locator('.cat[data-id=user_temp]');
        await userRow.getByRole('button', { name: 'Ver detalle' }).click();
        const name = userRow.locator('code', { hasText: 'factura' });
        await name.waitFor(long);
        check((await name.textContent())?.trim() === 'C:\\Users\\ana\\AppData\\Local\\Temp\\facturaU+202Efdp.exe', `Limpieza: el carácter de control del nombre se ve a ${width} px (${(await name.textContent())?.trim()})`);
        check(await name.locator('bdi').evaluate((b) => getComputedStyle(b).unicodeBidi === 'isolate' && !b.textContent.includes('\u202E')),
          'Limpieza: el nombre va aislado');
        await shot(page, 'limpieza-hostil', width);
        await page.close();
      }
    } finally {
      rmSync(join(userTemp, reversed), { force: true });
    }
  });

  await scenario('Configuración', async () => {
    for (const width of widths) {
      const page = await openPage(width);
      await nav(page, 'Configuración').click();
      await page.getByTestId('kit').waitFor(long);
      const kit = (await page.getByTestId('kit').textContent()) ?? '';
      check(/^Font Awesome detectado: Free \d+\.\d+(\.\d+)?\.$/.test(kit), `Configuración: edición y versión (${kit})`);
      for (const label of ['Ligero', 'Fino', 'Duotono']) {
        check(await page.getByRole('radio', { name: new RegExp(`^${label}`) }).isDisabled(), `Configuración: ${label} no instalado`);
      }
      check(((await page.getByTestId('kit-notice').textContent()) ?? '').includes('Esta instalación incluye Font Awesome Free'), 'Configuración: aviso de la edición Free');
      // Once risen into place, a tile's state styles hold: a missing style at 55 %, a hovered tile lifted.
      const missing = page.getByRole('radio', { name: /^Fino/ });
      await page.waitForFunction(() => [...document.querySelectorAll('.card')].every((c) => c.getAnimations().every((a) => a.playState === 'finished')), null, long);
      const opacity = await missing.evaluate((b) => getComputedStyle(b).opacity);
      check(opacity === '0.55', `Configuración: un estilo no instalado al 55 % a ${width} px (${opacity})`);
      const solid = page.getByRole('radio', { name: /^Sólido/ });
      await solid.hover();
      // The lift is a transition: its end is the state to wait for.
      await page.waitForFunction((b) => b.getAnimations().length === 0 && getComputedStyle(b).transform !== 'none', await solid.elementHandle(), long);
      const lifted = await solid.evaluate((b) => new DOMMatrix(getComputedStyle(b).transform).m42);
      check(lifted === -6, `Configuración: la tarjeta se eleva 6 px al pasar por encima (${lifted})`);
      await page.mouse.move(0, 0);
      await shot(page, 'configuracion', width);
      await page.getByRole('radio', { name: /^Regular/ }).click();
      await page.locator('nav i.fa-regular.fa-house').waitFor(long);
      check(await page.evaluate(() => localStorage.getItem('veldrin.iconStyle')) === 'fa-regular', 'Configuración: la elección se guarda');
      await page.reload();
      await page.locator('nav i.fa-regular.fa-house').waitFor(long);
      await page.evaluate(() => localStorage.removeItem('veldrin.iconStyle'));
      await page.close();
    }
  });

  // The shared look of form controls, on controls of every kind put in a page.
  await scenario('controles de formulario', async () => {
    const page = await openPage(1280);
    const look = await page.evaluate(() => {
      const host = document.createElement('div');
      host.innerHTML = `<input type="text" placeholder="a"><input type="text" disabled><input type="search" value="x">
        <textarea></textarea><input type="checkbox"><input type="checkbox" checked><input type="checkbox" disabled>`;
      document.querySelector('section.page').append(host);
      const [text, off, , area, box, ticked, boxOff] = host.children;
      const css = (el, pseudo) => getComputedStyle(el, pseudo);
      const accent = css(document.querySelector('.nav-link.active')).color;
      const out = {
        placeholder: [css(text, '::placeholder').color, css(text, '::placeholder').opacity],
        disabledField: css(off).opacity,
        scrollbar: css(area, '::-webkit-scrollbar').width,
        box: [box.getBoundingClientRect().width, box.getBoundingClientRect().height, css(box).borderRadius, css(box).appearance],
        ticked: css(ticked).backgroundColor === accent,
        disabledBox: css(boxOff).opacity,
      };
      host.remove();
      return out;
    });
    const cases = [
      ['marcador en el texto secundario al 75 %', look.placeholder, ['rgba(214, 214, 214, 0.7)', '0.75']],
      ['campo deshabilitado al 55 %', look.disabledField, '0.55'],
      ['barra de 6 px en las áreas de texto', look.scrollbar, '6px'],
      ['casilla de 18 px redondeada, dibujada por la hoja', look.box, [18, 18, '5px', 'none']],
      ['casilla marcada en el color de acento', look.ticked, true],
      ['casilla deshabilitada al 45 %', look.disabledBox, '0.45'],
    ];
    for (const [what, got, want] of cases) check(JSON.stringify(got) === JSON.stringify(want), `controles: ${what} (${JSON.stringify(got)})`);
    await page.close();
  });

  await scenario('Privacidad', async () => {
    for (const width of widths) {
      const page = await openPage(width);
      await nav(page, 'Privacidad').click();
      await page.getByRole('heading', { name: 'Nunca se envía' }).waitFor(long);
      check(await page.getByText('Nombres de archivos recuperados o limpiados').isVisible(), 'Privacidad: lo que nunca se envía');
      await shot(page, 'privacidad', width);
      await page.close();
    }
  });

  await scenario('Acerca de', async () => {
    for (const width of widths) {
      const page = await openPage(width);
      await nav(page, 'Acerca de').click();
      await page.getByRole('heading', { name: 'Este equipo' }).waitFor(long);
      const row = (label) => page.locator('dt', { hasText: label }).locator('xpath=following-sibling::dd[1]').textContent();
      check((await row('Versión de la aplicación')) === '0.1.0', 'Acerca de: versión de la aplicación');
      check(/ · activo desde hace \d+/.test((await row('Sesión del servicio iniciada')) ?? ''), 'Acerca de: tiempo activo del servicio');
      check(await page.getByTestId('drive').count() >= 1, 'Acerca de: la unidad C aparece');
      await shot(page, 'acerca-de', width);
      await page.close();
    }
  });

  await scenario('movimiento reducido', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, reducedMotion: 'reduce' });
    await page.goto(address);
    const moving = await page.locator('.page').evaluate((p) => getComputedStyle(p).animationName);
    check(moving === 'none', `con movimiento reducido las páginas no se deslizan (${moving})`);
    await page.close();
  });

  await scenario('todas las páginas y Salir', async () => {
    const page = await openPage(1280);
    for (const label of ['Seguridad', 'Optimización', 'Recuperación', 'Desinstalar', 'Soporte', 'Historial']) {
      await nav(page, label).click();
      await page.getByRole('heading', { name: label, level: 1 }).waitFor(long);
    }
    await nav(page, 'Salir').click();
    await page.getByText('¿Cerrar Veldrin? La protección del servicio sigue activa.').waitFor(long);
    await page.locator('nav').getByRole('button', { name: 'Cancelar' }).click();
    await nav(page, 'Salir').waitFor(long);
    await page.close();
  });

  await scenario('fuera de la aplicación', async () => {
    // Without the token the page has no bridge and says so.
    const bare = new URL(address);
    bare.search = '';
    const page = await openPage(1280, bare.toString());
    await page.getByRole('heading', { name: 'Interfaz abierta fuera de la aplicación de escritorio' }).waitFor(long);
    await shot(page, 'centro-sin-puente', 1280);
    await nav(page, 'Acerca de').click();
    await page.getByText('No se puede contactar con el servicio de Veldrin, así que no se pueden leer los datos del equipo.', { exact: false }).waitFor(long);
    await page.close();
  });

  // A script from another origin is refused by the page's policy.
  const page = await openPage(1280);
  const blocked = await page.evaluate(() => new Promise((resolve) => {
    const s = document.createElement('script');
    s.src = 'https://example.org/x.js';
    s.onerror = () => resolve(true);
    s.onload = () => resolve(false);
    document.head.appendChild(s);
  }));
  check(blocked === true, 'un script de otro origen queda bloqueado');
  const ownViolations = violations.filter((v) => !v.includes('example.org'));
  check(ownViolations.length === 0, `sin infracciones de la política (${ownViolations.join(' | ')})`);

  await scenario('el servicio se detiene', async () => {
    // A second page stands scanned, ready to clean, when the service goes away.
    makeFixture();
    const clean = await openPage(1280);
    await nav(clean, 'Limpieza').click();
    await clean.getByRole('button', { name: 'Analizar', exact: true }).and(clean.locator(':enabled')).click();
    await clean.getByRole('button', { name: 'Limpiar selección' }).click();

    await page.getByRole('heading', { name: 'El servicio está activo' }).waitFor(long);
    const stopped = new Promise((resolve) => service.once('exit', resolve));
    service.kill('SIGINT');
    await stopped;
    await page.getByRole('heading', { name: 'No se puede contactar con el servicio de Veldrin' }).waitFor(long);
    check(await page.getByRole('button', { name: 'Analizar y optimizar' }).isDisabled(), 'Centro: sin servicio el botón se desactiva');
    await shot(page, 'centro-sin-servicio', 1280);

    // The failed run keeps the list and the selection and says why.
    await clean.getByRole('button', { name: 'Sí, limpiar' }).click();
    await clean.getByTestId('clean-error').waitFor(long);
    const why = (await clean.getByTestId('clean-error').textContent())?.trim() ?? '';
    check(why.startsWith('No se pudo completar la operación.') && why.length > 'No se pudo completar la operación.'.length,
      `Limpieza: una limpieza fallida lo dice (${why})`);
    check(await clean.getByRole('button', { name: 'Limpiar selección' }).isEnabled(), 'Limpieza: tras el fallo se puede reintentar');
    check(await clean.locator('.cat[data-id=user_temp]').getByRole('checkbox').isChecked(), 'Limpieza: tras el fallo la selección sigue');
    check(existsSync(join(userTemp, 'old1.tmp')), 'Limpieza: sin servicio no se borra nada');
    await shot(clean, 'limpieza-error', 1280);
    await clean.close();
  });
  await page.close();
});

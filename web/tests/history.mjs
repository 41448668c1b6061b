// The Historial page against the real service: a history file of older
// operations that the service loads at start, then a cleaning run and a
// refused one made through the interface; the page lists, filters, pages,
// details and clears them, and says so when the service fails it.
//
//   node history.mjs BUILD_DIR

import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import {
  address, browser, check, drive, env, launch, long, nav, openPage, run, scenario, service, shot, start, widths, writeAged,
} from './harness.mjs';

const sections = ['clean', 'optimize', 'security', 'recovery', 'uninstall', 'support', 'management', 'settings'];
const sectionLabels = ['Limpieza', 'Optimización', 'Seguridad', 'Recuperación', 'Desinstalar', 'Soporte', 'Gestión remota', 'Configuración'];
// A name made to look like markup: the page must show it as text.
const markupAction = '<img src=x onerror=alert(1)>';

// Local midnight `days` ago, plus `secs`.
function dayAt(days, secs) {
  const d = new Date();
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() - days);
  return Math.floor(d.getTime() / 1000) + secs;
}
const isoDay = (days) => {
  const d = new Date(dayAt(days, 0) * 1000);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};

// 30 operations on the 30 days before today at 10:00, and one at 23:59:30
// of the third day back (a "Hasta" date must include it).
function seedHistory() {
  const lines = [];
  for (let i = 30; i >= 1; i--) {
    const section = sections[i % sections.length];
    const failed = i % 7 === 0;
    const start = dayAt(i, 36000);
    lines.push({
      id: `seed-${i}`, start, end: start + 125, section, action: i === 5 ? markupAction : `Operación de prueba ${i}`,
      status: failed ? 'failed' : i === 9 ? 'cancelled' : 'completed', summary: failed ? '' : `Resumen ${i}`,
      error: failed ? `Fallo de prueba ${i}` : null, target: i === 5 ? '<b>C:\\Datos</b>' : null,
    });
    if (i === 3) {
      const late = dayAt(3, 86370);
      lines.push({ id: 'seed-late', start: late, end: late + 20, section: 'settings', action: 'Copia nocturna',
        status: 'completed', summary: 'Hecha a última hora', error: null, target: null });
    }
  }
  writeFileSync(join(env.VELDRIN_DATA_DIR, 'history.jsonl'), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
}

// The history's own list requests: the shell's ticket count also lists, at
// a time a busy machine decides.
const historyList = (request) => {
  try {
    const body = request.postDataJSON();
    return body?.cmd === 'history' && body.args?.call?.op === 'list';
  } catch {
    return false;
  }
};

const rows = (page) => page.locator('table.tbl tbody tr');
const cells = async (page, col) => (await rows(page).locator(`td:nth-child(${col})`).allTextContents()).map((t) => t.trim());
const listBodies = [];
const enabled = (page, name) => page.getByRole('button', { name, exact: true }).and(page.locator(':enabled'));

async function waitListening(child) {
  await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (l) => { if (l.includes('escuchando')) resolve(); });
    child.once('exit', (code) => reject(new Error(`el servicio terminó (${code})`)));
  });
}

await run(async () => {
  seedHistory();
  await launch();
  let current = service;

  await scenario('registros de otras operaciones', async () => {
    // A real cleaning run through its page, then a run the service refuses.
    const temp = join(drive, 'Users', 'ana', 'AppData', 'Local', 'Temp');
    writeAged(join(temp, 'viejo.tmp'), 2048, 7200);
    const page = await openPage(1280);
    await nav(page, 'Limpieza').click();
    await page.getByRole('button', { name: 'Analizar', exact: true }).and(page.locator(':enabled')).click();
    await page.getByRole('button', { name: 'Limpiar selección' }).click();
    await page.getByRole('button', { name: 'Sí, limpiar' }).click();
    await page.getByTestId('freed').waitFor(long);
    const refused = await page.evaluate(async () => {
      const token = new URLSearchParams(location.search).get('token');
      const r = await fetch('/invoke', { method: 'POST', headers: { 'X-Veldrin-Token': token },
        body: JSON.stringify({ cmd: 'clean_run', args: { categories: ['no_existe'] } }) });
      return r.json();
    });
    check('error' in refused, `una limpieza con una categoría desconocida se rechaza (${JSON.stringify(refused)})`);
    await page.close();
  });

  const records = readFileSync(join(env.VELDRIN_DATA_DIR, 'history.jsonl'), 'utf8').trim().split('\n').length;

  await scenario('inicio y carga', async () => {
    for (const width of widths) {
      const page = await openPage(width);
      // Hold the first list request to see the page while it loads.
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      let holding = true;
      await page.route('**/invoke', async (route) => {
        if (holding && historyList(route.request())) {
          holding = false;
          await held;
        }
        await route.continue();
      });
      await nav(page, 'Historial').click();
      await page.getByRole('status').getByText('Cargando el historial…').waitFor(long);
      await shot(page, 'historial-cargando', width);
      release();
      await rows(page).first().waitFor(long);
      await page.unroute('**/invoke');
      const actions = await cells(page, 3);
      check(actions[0].startsWith('Limpieza de archivos') && actions[1].startsWith('Limpieza de archivos'), `Historial: las limpiezas de la prueba arriba a ${width} px (${actions.slice(0, 2).join(' | ')})`);
      check(await rows(page).first().locator('.target').textContent() === 'no_existe', 'Historial: el recurso afectado bajo la operación');
      const cleanRow = rows(page).filter({ hasText: 'Limpieza de archivos' }).filter({ has: page.locator('.badge.ok') }).first();
      check((await cleanRow.locator('td:nth-child(2)').textContent()) === 'Limpieza', 'Historial: el tipo de la limpieza');
      check(await rows(page).filter({ hasText: 'Limpieza de archivos' }).filter({ has: page.locator('.badge.danger') }).count() === 1,
        'Historial: la limpieza rechazada figura como fallida');
      check(await rows(page).count() === 25, 'Historial: 25 filas por página');
      check((await page.getByTestId('history-total').textContent()) === `${records} operaciones`, `Historial: total (${await page.getByTestId('history-total').textContent()})`);
      check((await page.getByTestId('history-range').textContent()) === '1–25', 'Historial: rango 1–25');
      const date = (await cells(page, 1))[0];
      check(/^\d{1,2}\/\d{1,2}\/\d{2}, \d{1,2}:\d{2}:\d{2}$/.test(date), `Historial: fecha corta y hora (${date})`);
      const failedRow = rows(page).filter({ hasText: 'Operación de prueba 7' });
      check((await failedRow.locator('td:nth-child(5)').textContent())?.trim() === 'Fallo de prueba 7', 'Historial: el resumen de una fallida es su error');
      check(await page.locator('img[src=x]').count() === 0 && await page.locator('table.tbl b').count() === 0,
        'Historial: un nombre con marcas se muestra como texto');
      await shot(page, 'historial', width);

      // The pager.
      await page.getByRole('button', { name: 'Siguientes' }).click();
      await page.getByTestId('history-range').getByText(`26–${records}`).waitFor(long);
      // The range follows the offset at once; the rows come with the answer, which re-enables the pager.
      await enabled(page, 'Anteriores').waitFor(long);
      check(await page.getByRole('button', { name: 'Siguientes' }).isDisabled(), 'Historial: en la última página no hay siguientes');
      const last = (await cells(page, 3)).at(-1);
      check(last === 'Operación de prueba 30', `Historial: la más antigua al final (${last})`);
      await page.getByRole('button', { name: 'Anteriores' }).click();
      await page.getByTestId('history-range').getByText('1–25').waitFor(long);
      await enabled(page, 'Siguientes').waitFor(long);
      check(await page.getByRole('button', { name: 'Anteriores' }).isDisabled(), 'Historial: en la primera página no hay anteriores');
      await page.close();
    }
  });

  await scenario('filtros', async () => {
    for (const width of widths) {
      const page = await openPage(width);
      page.on('request', (r) => { if (r.url().endsWith('/invoke') && historyList(r)) listBodies.push(r.postData()); });
      await nav(page, 'Historial').click();
      await rows(page).first().waitFor(long);
      // Each date word sits on the line of its own field; "Hasta" never wraps alone.
      const pairs = await page.locator('.filters .pair').evaluateAll((ps) => ps.map((p) => {
        const [word, field] = [p.firstElementChild.getBoundingClientRect(), p.lastElementChild.getBoundingClientRect()];
        return word.top < field.bottom && field.top < word.bottom;
      }));
      const lines = await page.locator('.filters .pair').evaluateAll((ps) => new Set(ps.map((p) => Math.round(p.getBoundingClientRect().top))).size);
      check(pairs.length === 2 && pairs.every(Boolean) && lines === 1, `Historial: «Desde» y «Hasta» en una línea con sus fechas a ${width} px`);

      // Typing quickly sends the text once, not each keystroke. The page's
      // clock stands still while the keys go in, so a busy machine's slow
      // keystrokes still count as quick typing.
      listBodies.length = 0;
      const search = page.getByRole('searchbox', { name: 'Buscar en el historial' });
      await page.clock.install();
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      await search.pressSequentially('prueba 3');
      await page.clock.resume();
      await page.getByTestId('history-total').getByText('2 operaciones').waitFor(long);
      const texts = listBodies.map((b) => JSON.parse(b).args.call.query.text);
      check(texts.length > 0 && texts.every((t) => t === 'prueba 3'), `Historial: una búsqueda por lo tecleado (${JSON.stringify(texts)})`);
      check(JSON.parse(listBodies[0]).args.call.query.limit === 25 && JSON.parse(listBodies[0]).args.call.query.offset === 0, 'Historial: la consulta lleva offset y límite');
      await page.getByRole('button', { name: 'Quitar filtros' }).click();
      await page.getByTestId('history-range').getByText('1–25').waitFor(long);
      check(await search.inputValue() === '', 'Historial: quitar filtros vacía la búsqueda');

      // Type and status.
      await page.getByRole('combobox', { name: 'Filtrar por tipo' }).click();
      await page.getByRole('option', { name: 'Desinstalar' }).click();
      await page.waitForFunction(() => {
        const t = [...document.querySelectorAll('table.tbl tbody tr td:nth-child(2)')].map((c) => c.textContent);
        return t.length > 0 && t.every((x) => x === 'Desinstalar');
      }, null, long);
      await page.getByRole('combobox', { name: 'Filtrar por estado' }).click();
      await page.getByRole('option', { name: 'Cancelada' }).click();
      await page.getByTestId('history-empty').getByText('Ninguna operación coincide con esos filtros.').waitFor(long);
      await page.getByRole('combobox', { name: 'Filtrar por tipo' }).click();
      await page.getByRole('option', { name: 'Todos los tipos' }).click();
      await page.waitForFunction(() => {
        const t = [...document.querySelectorAll('table.tbl tbody tr .badge')].map((c) => c.textContent);
        return t.length > 0 && t.every((x) => x === 'Cancelada');
      }, null, long);
      await page.getByRole('button', { name: 'Quitar filtros' }).click();
      await page.getByTestId('history-range').getByText('1–25').waitFor(long);

      // Dates: the day three days back, "Desde" and "Hasta" the same day.
      const day = isoDay(3);
      const [y, m, d] = day.split('-').map(Number);
      const pickDay = async (label) => {
        await page.getByRole('button', { name: label, exact: true }).click();
        const pop = page.getByRole('dialog', { name: 'Elegir fecha' });
        await pop.waitFor(long);
        const now = new Date();
        if (now.getMonth() + 1 !== m) await pop.getByRole('button', { name: 'Mes anterior' }).click();
        await pop.locator('.vddate-month').getByText(new RegExp(`${y}$`)).waitFor(long);
        await pop.locator('button.day', { hasText: new RegExp(`^${d}$`) }).click();
        await pop.waitFor({ state: 'detached', ...long });
      };
      await pickDay('Desde');
      const shownDay = `${String(d).padStart(2, '0')}/${String(m).padStart(2, '0')}/${y}`;
      check(await page.getByRole('button', { name: `Desde: ${shownDay}` }).count() === 1, `Historial: la fecha elegida se lee ${shownDay}`);
      await page.getByRole('button', { name: 'Hasta', exact: true }).click();
      await page.getByRole('dialog', { name: 'Elegir fecha' }).waitFor(long);
      await shot(page, 'historial-calendario', width);
      await page.keyboard.press('Escape');
      await pickDay('Hasta');
      await page.waitForFunction(() => document.querySelectorAll('table.tbl tbody tr').length === 2, null, long);
      const acts = await cells(page, 3);
      check(acts.includes('Copia nocturna') && acts.includes('Operación de prueba 3'), `Historial: «Hasta» incluye todo el día (${acts.join(' | ')})`);
      await shot(page, 'historial-filtros', width);

      // "Desde" after "Hasta": sent as it is, nothing matches.
      await page.getByRole('button', { name: `Hasta: ${shownDay}` }).click();
      await page.getByRole('dialog', { name: 'Elegir fecha' }).getByRole('button', { name: 'Mes anterior' }).click();
      await page.getByRole('dialog', { name: 'Elegir fecha' }).locator('button.day').first().click();
      await page.getByTestId('history-empty').getByText('Ninguna operación coincide con esos filtros.').waitFor(long);
      await page.getByRole('button', { name: 'Quitar filtros' }).click();
      await page.getByTestId('history-range').getByText('1–25').waitFor(long);
      check(await page.getByRole('button', { name: 'Desde', exact: true }).count() === 1, 'Historial: quitar filtros vacía las fechas');

      // The detail of the record with a markup-like name.
      await page.getByRole('button', { name: `Ver detalle de ${markupAction}` }).click();
      const detail = page.getByRole('region', { name: 'Detalle de la operación' });
      await detail.waitFor(long);
      check((await detail.getByRole('heading').textContent()) === markupAction, 'Historial: la acción como título del detalle');
      const value = (label) => detail.locator('dt', { hasText: new RegExp(`^${label}$`) }).locator('xpath=following-sibling::dd[1]').textContent();
      check((await value('Duración')) === '2 min 5 s', 'Historial: duración');
      check((await value('Recurso afectado')) === '<b>C:\\Datos</b>', 'Historial: recurso afectado como texto');
      check((await value('Identificador')) === 'seed-5', 'Historial: identificador');
      check((await value('Tipo')) === sectionLabels[5 % sections.length], 'Historial: tipo en el detalle');
      check(await page.locator('img[src=x]').count() === 0, 'Historial: el detalle no interpreta marcas');
      await shot(page, 'historial-detalle', width);
      // The selection stays while paging away from it.
      await page.getByRole('button', { name: 'Siguientes' }).click();
      await page.getByTestId('history-range').getByText(`26–`).waitFor(long);
      check(await detail.isVisible(), 'Historial: el detalle sigue al cambiar de página');
      await detail.getByRole('button', { name: 'Cerrar' }).click();
      check(await detail.count() === 0, 'Historial: cerrar el detalle');
      await page.close();
    }
  });

  await scenario('se actualiza sola', async () => {
    // On the first page the list follows what other clients do, every 5 seconds.
    const page = await openPage(1280);
    await nav(page, 'Historial').click();
    await rows(page).first().waitFor(long);
    const before = await page.getByTestId('history-total').textContent();
    const url = new URL(address);
    const answer = await fetch(new URL('/invoke', url), {
      method: 'POST', headers: { 'X-Veldrin-Token': url.searchParams.get('token') },
      body: JSON.stringify({ cmd: 'clean_run', args: { categories: ['otra_desconocida'] } }),
    });
    check('error' in await answer.json(), 'otra limpieza rechazada desde fuera de la página');
    await rows(page).first().locator('.target', { hasText: 'otra_desconocida' }).waitFor(long);
    check(await page.getByTestId('history-total').textContent() !== before, `Historial: el total se actualiza (${before})`);
    await page.close();
  });

  await scenario('errores', async () => {
    for (const width of widths) {
      // The page's timers are held so the service store keeps its last
      // answer while the service is gone: the load itself fails.
      const page = await browser.newPage({ viewport: { width, height: 800 } });
      const t0 = Date.now();
      await page.clock.install({ time: t0 });
      await page.goto(address);
      // Soon after the page's own now: a slow start may already be past any fixed time.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 500);
      await nav(page, 'Historial').click();
      await rows(page).first().waitFor(long);
      const stopped = new Promise((resolve) => current.once('exit', resolve));
      current.kill('SIGINT');
      await stopped;
      await page.getByRole('searchbox', { name: 'Buscar en el historial' }).fill('prueba');
      await page.clock.runFor(300);
      const error = page.getByTestId('history-error');
      await error.waitFor(long);
      const text = (await error.textContent())?.trim() ?? '';
      check(text.endsWith('Reintentar') && text.length > 'Reintentar'.length + 2 && !text.startsWith('Error:'), `Historial: una carga fallida lo dice (${text})`);
      check(await page.getByRole('button', { name: 'Borrar historial' }).isEnabled(), 'Historial: con un filtro puesto se puede borrar aún');
      await shot(page, 'historial-error', width);

      // Back again: "Reintentar" loads.
      current = start('veldrin-service', ['--console']);
      await waitListening(current);
      current.stdout.resume();
      await error.getByRole('button', { name: 'Reintentar' }).click();
      await rows(page).first().waitFor(long);
      check(await error.count() === 0, 'Historial: reintentar con el servicio de vuelta');
      if (width === widths[0]) {
        // The service store's next poll finds no service: only the notice shows.
        const gone = new Promise((resolve) => current.once('exit', resolve));
        current.kill('SIGINT');
        await gone;
        await page.clock.runFor(5000);
        await page.getByText('No se puede contactar con el servicio de Veldrin, que es quien guarda el historial. Inicia «VeldrinService» o reinstala Veldrin.').waitFor(long);
        check(await page.getByRole('search').count() === 0, 'Historial: sin servicio no hay filtros');
        await shot(page, 'historial-sin-servicio', width);
        current = start('veldrin-service', ['--console']);
        await waitListening(current);
        current.stdout.resume();
      }
      await page.close();
    }
  });

  await scenario('borrar el historial', async () => {
    const page = await openPage(1280);
    await nav(page, 'Historial').click();
    await rows(page).first().waitFor(long);
    await page.getByRole('button', { name: 'Borrar historial' }).click();
    await page.getByText('Se borrará todo el historial de este equipo. No se puede deshacer.').waitFor(long);
    await shot(page, 'historial-confirmar', 1280);
    await page.getByRole('button', { name: 'Cancelar' }).click();
    check(await rows(page).count() === 25, 'Historial: cancelar no borra nada');
    await page.getByRole('button', { name: 'Siguientes' }).click();
    await page.getByTestId('history-range').getByText('26–').waitFor(long);
    await page.getByRole('button', { name: 'Borrar historial' }).click();
    await page.getByRole('button', { name: 'Sí, borrar' }).click();
    const empty = page.getByTestId('history-empty');
    await empty.getByText('Todavía no hay operaciones registradas. Aparecerán aquí cuando uses la limpieza, el antivirus, la recuperación…').waitFor(long);
    check(await page.getByRole('button', { name: 'Borrar historial' }).isDisabled(), 'Historial: vacío no se puede borrar');
    check(readFileSync(join(env.VELDRIN_DATA_DIR, 'history.jsonl'), 'utf8').trim() === '', 'Historial: el archivo queda vacío');
    for (const width of widths) {
      await page.setViewportSize({ width, height: 800 });
      await shot(page, 'historial-vacio', width);
    }
    await page.close();
  });
});

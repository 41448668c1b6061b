// The Optimización page against the real service: its four tabs over a
// generated installation (hives with start-up entries and power plans, old
// temporary files, a hibernation file) and child processes this test starts
// itself, each tab through its start, progress, result and error.
//
//   node optimize.mjs BUILD_DIR

import { spawn, execFileSync } from 'node:child_process';
import { closeSync, copyFileSync, existsSync, mkdirSync, openSync, ftruncateSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  check, drive, launch, long, nav, openPage, run, scenario, service, shot, start, widths, work,
} from './harness.mjs';
import { writeHive } from './installation.mjs';

const config = join(drive, 'Windows', 'System32', 'config');
const runKey = 'Microsoft\\Windows\\CurrentVersion\\Run';
const markupName = '<img src=x onerror=alert(1)>';
const plans = {
  '381b4222-f694-41f0-9685-ff5bb260df2e': 'Equilibrado',
  '8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c': 'Alto rendimiento',
  'a1841308-3541-4fab-bc81-f71556f20b4a': 'Economizador',
};
const gib = 1024 ** 3;
const mib = 1024 ** 2;

function sparse(path, size, ageSecs) {
  mkdirSync(join(path, '..'), { recursive: true });
  const fd = openSync(path, 'w');
  ftruncateSync(fd, size);
  closeSync(fd);
  const t = Date.now() / 1000 - ageSecs;
  utimesSync(path, t, t);
}

function writeSoftware(runValues) {
  writeHive(join(config, 'SOFTWARE'), 'HKEY_LOCAL_MACHINE\\SOFTWARE', { [runKey]: runValues });
}
const allRunValues = {
  Ayudante: '"C:\\Program Files\\Ayudante\\ayudante.exe" --segundo-plano',
  Roto: 'C:\\Program Files\\Viejo\\viejo.exe',
  [markupName]: 'C:\\Program Files\\Ayudante\\ayudante.exe',
};

function writeSystem(planIds, active, hibernate = 1) {
  const keys = { Select: { Current: 1 } };
  const power = 'ControlSet001\\Control\\Power';
  keys[power] = hibernate === null ? {} : { HibernateEnabled: hibernate };
  for (const id of planIds) keys[`${power}\\User\\Default\\PowerSchemes\\${id}`] = { FriendlyName: plans[id] };
  keys[`${power}\\User\\PowerSchemes`] = { ActivePowerScheme: active };
  writeHive(join(config, 'SYSTEM'), 'HKEY_LOCAL_MACHINE\\SYSTEM', keys);
}

// The whole installation as each visit starts from it: two live start-up
// entries and a broken one, 210 MiB of old temporary files (over the
// service's 200 MiB threshold) and a 7 GiB hibernation file, both sparse.
function makeFixture() {
  writeSoftware(allRunValues);
  writeSystem(Object.keys(plans), '381b4222-f694-41f0-9685-ff5bb260df2e');
  writeFileSync(join(drive, 'Program Files', 'Ayudante', 'ayudante.exe'), 'MZ', { flag: 'w' });
  sparse(join(drive, 'Windows', 'Temp', 'a.tmp'), 150 * mib, 2 * 86400);
  sparse(join(drive, 'Windows', 'Temp', 'sub', 'b.tmp'), 60 * mib, 2 * 86400);
  sparse(join(drive, 'hiberfil.sys'), 7 * gib, 0);
}
mkdirSync(join(drive, 'Program Files', 'Ayudante'), { recursive: true });

function hivexget(hive, key, value) {
  try {
    return execFileSync('hivexget', [join(config, hive), key, ...(value ? [value] : [])], { encoding: 'utf8' });
  } catch {
    return '';
  }
}

// Harmless children to end: copies of sleep under names of our choosing.
const children = new Set();
process.on('exit', () => {
  for (const c of children) c.kill('SIGKILL');
});

// Names of this run's own children, so another run's on the same machine
// never shows under the filters (process names keep 15 characters).
const tag = `p${(process.pid % 46656).toString(36).padStart(3, '0')}`;

function child(name) {
  const program = join(work, name);
  if (!existsSync(program)) copyFileSync('/bin/sleep', program);
  const c = spawn(program, ['600'], { stdio: 'ignore' });
  children.add(c);
  c.exited = new Promise((resolve) => c.once('exit', resolve));
  return c;
}

// Every command the page sends, in order.
function watchCommands(page) {
  const seen = [];
  page.on('request', (r) => {
    if (!r.url().endsWith('/invoke')) return;
    try {
      seen.push(r.postDataJSON()?.cmd);
    } catch {
      // not a command
    }
  });
  return seen;
}
const count = (seen, cmd, from = 0) => seen.slice(from).filter((c) => c === cmd).length;

async function waitFor(what, test) {
  const deadline = Date.now() + long.timeout;
  while (!(await test())) {
    if (Date.now() > deadline) throw new Error(`sin ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Holds the page's requests of one command until released, so the page can
// be seen while it waits; the real service then answers them.
async function hold(page, cmd) {
  const routes = [];
  let arrived;
  const first = new Promise((r) => { arrived = r; });
  const handler = async (route) => {
    if (route.request().postDataJSON()?.cmd !== cmd) return route.fallback();
    routes.push(route);
    arrived();
  };
  await page.route('**/invoke', handler);
  // The held ones are answered before the route goes: unroute would pass them on itself.
  const finish = async (how) => {
    for (const r of routes.splice(0)) await (how === 'abort' ? r.abort('failed') : r.continue());
    await page.unroute('**/invoke', handler);
  };
  return { arrived: first, release: () => finish('continue'), abort: () => finish('abort') };
}

// VD_SCENARIO=Name runs only the scenarios whose names begin with it.
const only = process.env.VD_SCENARIO ?? '';
const scene = (name, body) => (name.startsWith(only) ? scenario(name, body) : undefined);

const tab = (page, label) => page.getByRole('tab', { name: label });
const errorNotice = (page) => page.getByTestId('opt-error');
const messageNotice = (page) => page.getByTestId('opt-message');
const text = async (loc) => ((await loc.textContent()) ?? '').replace(/\s+/g, ' ').trim();

async function openOptimize(width) {
  const page = await openPage(width);
  const seen = watchCommands(page);
  await page.getByRole('heading', { name: 'El servicio está activo' }).waitFor(long);
  return { page, seen };
}

await run(async () => {
  await launch();

  await scene('Resumen', async () => {
    for (const width of widths) {
      makeFixture();
      const { page, seen } = await openOptimize(width);
      // Start: the load and the first tick both wait; nothing is shown yet.
      const first = await hold(page, 'optimize_summary');
      await nav(page, 'Optimización').click();
      await first.arrived;
      await page.getByText('Conectando…').waitFor(long);
      check(await tab(page, 'Resumen').getAttribute('aria-selected') === 'true', `Resumen: la pestaña inicial a ${width} px`);
      check(await page.locator('.meter').count() === 0, 'Resumen: sin medidores antes del primer resumen');
      await shot(page, 'optimizacion-resumen-inicio', width);
      await first.release();

      // Result: the live figures and the service's recommendations.
      await page.getByText('En vivo · se actualiza cada 2 s').waitFor(long);
      await page.getByTestId('meter-cpu').waitFor(long);
      // The service keeps the slow figures for 30 s: the previous visit's may
      // come first, and the live poll brings the new ones.
      await waitFor('el resumen de esta instalación', async () => (await page.locator('.oneclick li').count()) === 2 &&
        (await text(page.getByTestId('facts'))).endsWith(' · 3 programas de inicio activos'));
      // One meter read at once: the live poll may redraw it between two reads.
      const meter = (id) => page.getByTestId(`meter-${id}`).evaluate((m) => {
        const t = (sel) => (m.querySelector(sel)?.textContent ?? '').replace(/\s+/g, ' ').trim();
        return [t('.top span'), t('.top strong'), t('.small'), m.querySelector('.fill')?.style.width];
      });
      const [cpuLabel, cpuValue, cpuSmall, cpuWidth] = await meter('cpu');
      check(cpuLabel === 'Procesador' && /^\d+ %$/.test(cpuValue) && /^\d+ núcleos lógicos$/.test(cpuSmall) && /^\d+%$/.test(cpuWidth),
        `Resumen: medidor del procesador (${cpuValue}, ${cpuSmall}, ${cpuWidth})`);
      const [memLabel, memValue, memSmall, memWidth] = await meter('mem');
      check(memLabel === 'Memoria' && /^\d+ %$/.test(memValue) && /^[\d,]+ [KMGT]?B de [\d,]+ [KMGT]?B$/.test(memSmall) &&
        memWidth === memValue.replace(' ', ''), `Resumen: medidor de la memoria (${memValue}, ${memSmall}, ${memWidth})`);
      const [diskLabel, diskValue, diskSmall] = await meter('disk-C:\\');
      check(diskLabel === 'Unidad C:\\' && /^\d+ %$/.test(diskValue) && /^[\d,]+ [KMGT]?B libres de [\d,]+ [KMGT]?B$/.test(diskSmall),
        `Resumen: medidor de la unidad C: (${diskValue}, ${diskSmall})`);
      const facts = await text(page.getByTestId('facts'));
      check(/^Encendido desde hace \d+ (d \d+ h|h \d+ min) · [\d.]+ procesos? · 3 programas de inicio activos$/.test(facts),
        `Resumen: línea de datos (${facts})`);
      const oneclick = page.locator('.oneclick');
      check(await oneclick.locator('li').count() === 2, 'Resumen: dos recomendaciones aplicables en la caja');
      check((await text(oneclick.locator('li').first())).startsWith('1 programa de inicio apunta a un archivo que ya no existe.'),
        'Resumen: la entrada rota, primera');
      const optimize = page.getByRole('button', { name: 'Optimizar ahora' });
      check(await optimize.isEnabled(), 'Resumen: «Optimizar ahora» habilitado');
      const hiber = page.locator('.notice[data-id=big_hiberfil]');
      check((await text(hiber)).includes('El archivo de hibernación ocupa 7,0 GB.'), 'Resumen: sugerencia del archivo de hibernación');
      check(await page.locator('.notice.warn[data-id=disable_broken_startup]').count() === 1, 'Resumen: la entrada rota es un aviso');
      check(await page.locator('.tips li').count() === 5, 'Resumen: las cinco buenas costumbres');
      // The poll keeps asking while the tab is shown.
      const before = count(seen, 'optimize_summary');
      await waitFor('más consultas del resumen', () => count(seen, 'optimize_summary') >= before + 2);
      await shot(page, 'optimizacion-resumen', width);

      // Progress, then the report.
      const applying = await hold(page, 'optimize_apply');
      await optimize.click();
      await applying.arrived;
      await page.getByRole('button', { name: 'Optimizando…' }).waitFor(long);
      check(await page.getByRole('button', { name: 'Optimizando…' }).isDisabled(), 'Resumen: el botón espera deshabilitado');
      check(await page.locator('.notice[data-id=clean_temp]').getByRole('button', { name: 'Aplicar' }).isDisabled(),
        'Resumen: «Aplicar» deshabilitado mientras se optimiza');
      await shot(page, 'optimizacion-resumen-optimizando', width);
      await applying.release();
      const report = page.getByTestId('report');
      await report.waitFor(long);
      const reportText = await text(report);
      check(reportText.startsWith('Hecho.') && reportText.includes('Entradas de inicio rotas:') &&
        reportText.includes('Archivos temporales:') && reportText.endsWith('Espacio liberado: 210 MB.'),
        `Resumen: el informe (${reportText})`);
      await page.getByRole('button', { name: 'Todo optimizado' }).waitFor(long);
      check(await page.getByRole('button', { name: 'Todo optimizado' }).isDisabled(), 'Resumen: después, «Todo optimizado» deshabilitado');
      check(await page.getByText('No hay nada que Veldrin pueda optimizar ahora mismo. Se revisa solo, en vivo.').isVisible(),
        'Resumen: la caja sin nada que aplicar');
      check(hivexget('SOFTWARE', 'Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run', 'Roto') !== '',
        'Resumen: la entrada rota queda desactivada en el registro');
      await shot(page, 'optimizacion-resumen-hecho', width);

      // A goto recommendation to a tab of this page.
      await page.locator('.notice[data-id=big_hiberfil]').getByRole('button', { name: 'Ir allí' }).click();
      await page.getByRole('heading', { name: 'Plan de energía' }).waitFor(long);
      check(await tab(page, 'Avanzado').getAttribute('aria-selected') === 'true', 'Resumen: «Ir allí» abre la pestaña Avanzado');

      if (width === widths[0]) {
        // Another tab, and then another page, stop the poll: two service
        // polls (5 s apart) pass without a summary request.
        const mark = seen.length;
        const statusSeen = count(seen, 'service_status', mark);
        await waitFor('dos consultas del servicio', () => count(seen, 'service_status', mark) >= statusSeen + 2);
        check(count(seen, 'optimize_summary', mark) === 0, 'Resumen: otra pestaña no consulta el resumen');
        await tab(page, 'Resumen').click();
        await page.getByText('En vivo · se actualiza cada 2 s').waitFor(long);
        check(await report.isVisible(), 'Resumen: al volver a la pestaña, el informe sigue');
        await nav(page, 'Centro').click();
        const left = seen.length;
        await waitFor('dos consultas del servicio', () => count(seen, 'service_status', left) >= 2);
        check(count(seen, 'optimize_summary', left) === 0, 'Resumen: salir de la página detiene la consulta');
      }
      await page.close();
    }
  });

  await scene('Resumen: respuesta vieja', async () => {
    // A poll's answer made before «Optimizar ahora» and delivered after the
    // page's own summary of the result must not bring the old state back.
    makeFixture();
    const { page } = await openOptimize(1280);
    await nav(page, 'Optimización').click();
    await page.getByRole('button', { name: 'Optimizar ahora' }).and(page.locator(':enabled')).waitFor(long);
    let stale;
    let fetched;
    const ready = new Promise((r) => { fetched = r; });
    const handler = async (route) => {
      if (stale || route.request().postDataJSON()?.cmd !== 'optimize_summary') return route.fallback();
      stale = { route, response: await route.fetch() };
      fetched();
    };
    await page.route('**/invoke', handler);
    await ready;
    await page.getByRole('button', { name: 'Optimizar ahora' }).click();
    await page.getByRole('button', { name: 'Todo optimizado' }).waitFor(long);
    const delivered = page.waitForEvent('requestfinished', (r) => r === stale.route.request());
    await stale.route.fulfill({ response: stale.response });
    await delivered;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    check(await page.getByRole('button', { name: 'Todo optimizado' }).isVisible() &&
      await page.locator('.notice[data-id=disable_broken_startup]').count() === 0,
      'Resumen: una respuesta vieja de la consulta no devuelve lo ya optimizado');
    await page.unroute('**/invoke', handler);
    await page.close();
  });

  await scene('Resumen sin servicio', async () => {
    makeFixture();
    const { page } = await openOptimize(1280);
    await nav(page, 'Optimización').click();
    await page.getByText('En vivo · se actualiza cada 2 s').waitFor(long);
    service.kill('SIGTERM');
    await new Promise((r) => (service.exitCode !== null ? r() : service.once('exit', r)));
    await errorNotice(page).waitFor(long);
    const err = await text(errorNotice(page));
    check(err.startsWith('No se pudo completar la operación.') && err.length > 'No se pudo completar la operación.'.length,
      `Resumen: el fallo de la consulta se muestra (${err})`);
    await page.getByText('No se puede contactar con el servicio de Veldrin. Inicia «VeldrinService» o reinstala Veldrin.').waitFor(long);
    check(await page.locator('.meter').count() === 0, 'Resumen: sin servicio, el contenido se oculta');
    for (const width of widths) {
      await page.setViewportSize({ width, height: 800 });
      await shot(page, 'optimizacion-resumen-error', width);
    }
    // The service comes back: the poll starts again and clears the error.
    start('veldrin-service', ['--console']).stdout.resume();
    await page.getByText('En vivo · se actualiza cada 2 s').waitFor(long);
    await errorNotice(page).waitFor({ state: 'detached', ...long });
    check(true, 'Resumen: con el servicio de vuelta, «En vivo» y sin error');
    await page.close();
  });

  await scene('Inicio', async () => {
    for (const width of widths) {
      makeFixture();
      const { page } = await openOptimize(width);
      await nav(page, 'Optimización').click();
      await page.getByText('En vivo · se actualiza cada 2 s').waitFor(long);
      const listing = await hold(page, 'startup_list');
      await tab(page, 'Inicio').click();
      await listing.arrived;
      await page.getByRole('button', { name: 'Cargando…' }).waitFor(long);
      check(await page.getByText('No hay programas de inicio.').isVisible(), `Inicio: mientras carga, la tabla vacía a ${width} px`);
      check(await page.getByText('Desactivar un programa de inicio no lo desinstala ni borra nada', { exact: false }).isVisible(),
        'Inicio: el consejo se ve enseguida');
      await shot(page, 'optimizacion-inicio-cargando', width);
      await listing.release();

      const ayudante = page.locator('tr', { has: page.getByText('Ayudante', { exact: true }) });
      await ayudante.waitFor(long);
      const rows = page.locator('tbody tr');
      check(await rows.count() === 3, 'Inicio: tres entradas');
      const cells = ayudante.locator('td');
      check(await text(ayudante.locator('.cmd')) === '"C:\\Program Files\\Ayudante\\ayudante.exe" --segundo-plano' &&
        await text(cells.nth(1).locator('.muted')) === 'Todos los usuarios' &&
        (await text(cells.nth(1))).startsWith('Registro (Run)'), `Inicio: fila de Ayudante (${await text(ayudante)})`);
      check(await ayudante.locator('.badge').count() === 0, 'Inicio: un programa que existe no lleva aviso');
      const roto = page.locator('tr', { has: page.getByText('Roto', { exact: true }) });
      check(await text(roto.locator('.badge.warn')) === 'El programa ya no existe', 'Inicio: la entrada rota avisa');
      check(await page.getByText(markupName, { exact: true }).count() === 1 && await page.locator('img[src=x]').count() === 0,
        'Inicio: un nombre con marcas se muestra como texto');
      check(await page.getByRole('button', { name: 'Actualizar' }).isEnabled(), 'Inicio: «Actualizar» habilitado');
      await shot(page, 'optimizacion-inicio', width);

      // Switching one off: progress, then the confirmation and the row dimmed.
      const setting = await hold(page, 'startup_set');
      await page.getByRole('switch', { name: 'Desactivar Ayudante' }).click();
      await setting.arrived;
      await page.getByRole('button', { name: 'Cargando…' }).waitFor(long);
      check(await page.getByRole('switch', { name: 'Desactivar Roto' }).isDisabled(), 'Inicio: los interruptores esperan deshabilitados');
      await shot(page, 'optimizacion-inicio-cambiando', width);
      await setting.release();
      await messageNotice(page).waitFor(long);
      check(await text(messageNotice(page)) === '«Ayudante» ya no arrancará con Windows. Puedes volver a activarlo cuando quieras.',
        'Inicio: mensaje al desactivar');
      const off = page.getByRole('switch', { name: 'Activar Ayudante' });
      check(await off.getAttribute('aria-checked') === 'false', 'Inicio: el interruptor queda apagado');
      check(await ayudante.evaluate((r) => r.classList.contains('off')), 'Inicio: la fila desactivada se atenúa');
      check(hivexget('SOFTWARE', 'Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run', 'Ayudante') !== '',
        'Inicio: la aprobación se escribe en el registro');
      check(hivexget('SOFTWARE', runKey, 'Ayudante').includes('ayudante.exe'), 'Inicio: la entrada misma no se toca');
      await shot(page, 'optimizacion-inicio-hecho', width);
      await off.click();
      await page.getByText('«Ayudante» volverá a arrancar con Windows.').waitFor(long);

      // Error: the entry is removed behind the page's back.
      const { Ayudante: _gone, ...rest } = allRunValues;
      writeSoftware(rest);
      await page.getByRole('switch', { name: 'Desactivar Ayudante' }).click();
      await errorNotice(page).waitFor(long);
      check(await text(errorNotice(page)) === 'No se pudo completar la operación. ese programa de inicio ya no existe; actualiza la lista',
        `Inicio: el rechazo del servicio (${await text(errorNotice(page))})`);
      check(await messageNotice(page).count() === 0, 'Inicio: el mensaje anterior se borra');
      check(await rows.count() === 3, 'Inicio: tras el rechazo la lista no se recarga');
      await shot(page, 'optimizacion-inicio-error', width);
      await page.getByRole('button', { name: 'Actualizar' }).click();
      await waitFor('la lista recargada', async () => (await rows.count()) === 2);
      check(await errorNotice(page).count() === 0, 'Inicio: «Actualizar» borra el error');
      await page.close();
    }
  });

  // A Run value named with 10,000 characters without a space, and a command
  // whose direction override hides its real extension.
  await scene('Inicio, nombres hostiles', async () => {
    const longName = `Largo${'x'.repeat(10000)}`;
    writeSoftware({ ...allRunValues, [longName]: { sz: 'C:\\Temp\\factura\u202Efdp.exe' } });
    for (const width of widths) {
      const { page } = await openOptimize(width);
      await nav(page, 'Optimización').click();
      await tab(page, 'Inicio').click();
      const row = page.locator('tbody tr', { has: page.locator(`bdi[title="${longName}"]`) });
      await row.waitFor(long);
      const inside = await page.evaluate(() => {
        const panel = document.querySelector('section.page').getBoundingClientRect();
        return [...document.querySelectorAll('section.page table')].every((t) => {
          const r = t.getBoundingClientRect();
          return r.left >= panel.left && r.right <= panel.right;
        });
      });
      check(inside, `Inicio: un nombre de 10.000 caracteres no ensancha la tabla a ${width} px`);
      check(await row.getByRole('switch').isVisible(), `Inicio: el interruptor de la fila larga se ve a ${width} px`);
      check(await text(row.locator('.cmd')) === 'C:\\Temp\\facturaU+202Efdp.exe', `Inicio: el carácter de control de la orden se ve (${await text(row.locator('.cmd'))})`);
      await shot(page, 'optimizacion-inicio-hostil', width);
      await page.close();
    }
    writeSoftware(allRunValues);
  });

  await scene('Procesos', async () => {
    for (const width of widths) {
      makeFixture();
      const target = child(`${tag}-cierre`);
      const gone = child(`${tag}-ausente`);
      const marked = child(`<b>${tag}marca`);
      const { page } = await openOptimize(width);
      await nav(page, 'Optimización').click();
      const listing = await hold(page, 'process_list');
      await tab(page, 'Procesos').click();
      await listing.arrived;
      await page.getByRole('button', { name: 'Cargando…' }).waitFor(long);
      check(await page.getByRole('textbox', { name: 'Filtrar procesos' }).isVisible(), `Procesos: el filtro se ve enseguida a ${width} px`);
      check(await page.locator('tbody tr').count() === 0, 'Procesos: sin filas mientras carga');
      await shot(page, 'optimizacion-procesos-cargando', width);
      await listing.release();

      const row = (pid) => page.locator(`tr[data-pid="${pid}"]`);
      await page.locator('tbody tr').first().waitFor(long);
      check(await page.locator('tbody tr').count() > 3, 'Procesos: la lista llega');
      const filter = page.getByRole('textbox', { name: 'Filtrar procesos' });
      await filter.fill(`${tag}-cierre`);
      await row(target.pid).waitFor(long);
      const cells = await row(target.pid).locator('td').allTextContents();
      check(cells[0].trim() === `${tag}-cierre (${target.pid})` && /^[\d,]+ [KMGT]?B$/.test(cells[1]) && /^\d+,\d %$/.test(cells[2]),
        `Procesos: fila del hijo (${cells.join(' | ')})`);
      await filter.fill(`  ${tag.toUpperCase()}-`);
      await waitFor('el filtro', async () => (await page.locator('tbody tr').count()) === 2);
      check(await row(target.pid).isVisible() && await row(gone.pid).isVisible(), 'Procesos: el filtro ignora mayúsculas y espacios');
      await filter.fill(`<b>${tag}`);
      await waitFor('el filtro', async () => (await page.locator('tbody tr').count()) === 1);
      check(await page.locator('tbody b').count() === 0 && (await text(row(marked.pid))).startsWith(`<b>${tag}marca`),
        'Procesos: un nombre con marcas se muestra como texto');
      await filter.fill('veldrin-service');
      await waitFor('el servicio', async () => (await page.locator('tbody tr').count()) >= 1);
      const ours = page.locator('tbody tr');
      check(await ours.locator('[title="Proceso protegido"]').count() === await ours.count(),
        'Procesos: los procesos de Veldrin están protegidos');
      check(await ours.getByRole('button').count() === 0, 'Procesos: un protegido no tiene botones');

      await filter.fill(`${tag}-`);
      await waitFor('el filtro', async () => (await page.locator('tbody tr').count()) === 2);
      await shot(page, 'optimizacion-procesos', width);
      // Confirmation: one at a time, and Cancelar takes it back.
      await row(target.pid).getByRole('button', { name: 'Cerrar…' }).click();
      await row(gone.pid).getByRole('button', { name: 'Cerrar…' }).click();
      check(await page.getByRole('button', { name: 'Cerrar', exact: true }).count() === 1, 'Procesos: una confirmación a la vez');
      await row(gone.pid).getByRole('button', { name: 'Cancelar' }).click();
      check(await page.getByRole('button', { name: 'Cerrar', exact: true }).count() === 0, 'Procesos: «Cancelar» quita la confirmación');
      await row(target.pid).getByRole('button', { name: 'Cerrar…' }).click();
      await shot(page, 'optimizacion-procesos-confirmar', width);

      const ending = await hold(page, 'process_end');
      await row(target.pid).getByRole('button', { name: 'Cerrar', exact: true }).click();
      await ending.arrived;
      await page.getByRole('button', { name: 'Cargando…' }).waitFor(long);
      check(await row(target.pid).getByRole('button', { name: 'Cerrar', exact: true }).isDisabled(), 'Procesos: «Cerrar» espera deshabilitado');
      check(await row(target.pid).getByRole('button', { name: 'Cancelar' }).isEnabled(), 'Procesos: «Cancelar» sigue disponible');
      await shot(page, 'optimizacion-procesos-cerrando', width);
      await ending.release();
      await messageNotice(page).waitFor(long);
      check(await text(messageNotice(page)) === `Se cerró «${tag}-cierre». Si tenía trabajo sin guardar, se ha perdido.`, 'Procesos: mensaje de cierre');
      await target.exited;
      check(true, 'Procesos: el proceso hijo terminó');
      await row(target.pid).waitFor({ state: 'detached', ...long });
      check(await filter.inputValue() === `${tag}-`, 'Procesos: el filtro se conserva');
      await shot(page, 'optimizacion-procesos-hecho', width);

      // Error: the process ends by itself while its confirmation waits.
      await row(gone.pid).getByRole('button', { name: 'Cerrar…' }).click();
      gone.kill('SIGKILL');
      await gone.exited;
      await row(gone.pid).getByRole('button', { name: 'Cerrar', exact: true }).click();
      await errorNotice(page).waitFor(long);
      const err = await text(errorNotice(page));
      check(err === 'No se pudo completar la operación. ese proceso ya no existe; actualiza la lista', `Procesos: el rechazo del servicio (${err})`);
      check(await row(gone.pid).isVisible(), 'Procesos: tras el rechazo la lista no se recarga');
      await shot(page, 'optimizacion-procesos-error', width);
      marked.kill('SIGKILL');
      await page.close();
    }
  });

  await scene('Procesos: más de 200', async () => {
    const many = Array.from({ length: 201 }, () => child(`${tag}-lista`));
    const { page } = await openOptimize(1280);
    await nav(page, 'Optimización').click();
    await tab(page, 'Procesos').click();
    await page.locator('tbody tr').first().waitFor(long);
    check(await page.locator('tbody tr').count() === 200, 'Procesos: como mucho 200 filas');
    const note = 'Se muestran los 200 que más memoria usan; usa el filtro para encontrar otros.';
    check(await page.getByText(note).isVisible(), 'Procesos: la nota de las 200 filas');
    await page.getByRole('textbox', { name: 'Filtrar procesos' }).fill('veldrin-service');
    await waitFor('el filtro', async () => (await page.locator('tbody tr').count()) < 200);
    check(await page.getByText(note).count() === 0, 'Procesos: con el filtro, sin nota');
    for (const c of many) c.kill('SIGKILL');
    await page.close();
  });

  await scene('Avanzado', async () => {
    for (const width of widths) {
      makeFixture();
      const { page } = await openOptimize(width);
      await nav(page, 'Optimización').click();
      const loading = await hold(page, 'advanced_state');
      await tab(page, 'Avanzado').click();
      await loading.arrived;
      await page.getByRole('button', { name: 'Cargando…' }).waitFor(long);
      check(await page.getByRole('heading', { name: 'Plan de energía' }).count() === 0, `Avanzado: nada antes del estado a ${width} px`);
      await shot(page, 'optimizacion-avanzado-cargando', width);
      await loading.release();

      const plan = (name) => page.locator('button.plan', { hasText: name });
      await plan('Equilibrado').waitFor(long);
      check(await page.locator('button.plan').count() === 3, 'Avanzado: tres planes');
      check(await plan('Equilibrado').isDisabled() && await text(plan('Equilibrado').locator('.badge.ok')) === 'Activo',
        'Avanzado: el plan activo no se puede pulsar');
      check(await plan('Alto rendimiento').isEnabled(), 'Avanzado: otro plan sí');
      const sw = page.getByRole('switch', { name: 'Hibernación' });
      check(await sw.getAttribute('aria-checked') === 'true' && await page.getByText('Activada', { exact: true }).isVisible(),
        'Avanzado: hibernación activada');
      check((await text(page.getByTestId('hibernation-hint'))).startsWith('El archivo de hibernación ocupa 7,0 GB en tu disco del sistema. Desactivarla lo libera'),
        'Avanzado: el tamaño del archivo de hibernación');
      await shot(page, 'optimizacion-avanzado', width);

      const applying = await hold(page, 'advanced_apply');
      await plan('Alto rendimiento').click();
      await applying.arrived;
      await page.getByRole('button', { name: 'Cargando…' }).waitFor(long);
      check(await plan('Economizador').isDisabled() && await sw.isDisabled(), 'Avanzado: todo espera deshabilitado');
      await shot(page, 'optimizacion-avanzado-cambiando', width);
      await applying.release();
      await page.getByText('Plan de energía cambiado.').waitFor(long);
      await plan('Alto rendimiento').locator('.badge.ok').waitFor(long);
      check(hivexget('SYSTEM', 'ControlSet001\\Control\\Power\\User\\PowerSchemes', 'ActivePowerScheme').includes('8c5e7fda'),
        'Avanzado: el plan se guarda en el registro');
      await sw.click();
      await page.getByText('Hibernación desactivada: se libera el archivo de hibernación.').waitFor(long);
      check(await sw.getAttribute('aria-checked') === 'false' && await page.getByText('Desactivada', { exact: true }).isVisible(),
        'Avanzado: hibernación desactivada');
      await shot(page, 'optimizacion-avanzado-hecho', width);
      await sw.click();
      await page.getByText('Hibernación activada.').waitFor(long);

      // Error: the plan disappears from the installation meanwhile.
      writeSystem(['381b4222-f694-41f0-9685-ff5bb260df2e', '8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c'],
        '8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c');
      await plan('Economizador').click();
      await errorNotice(page).waitFor(long);
      const err = await text(errorNotice(page));
      check(err === 'No se pudo completar la operación. ese plan de energía no existe en este equipo', `Avanzado: el rechazo del servicio (${err})`);
      check(await page.getByText('Hibernación activada.').count() === 0, 'Avanzado: el mensaje anterior se borra');
      await shot(page, 'optimizacion-avanzado-error', width);

      // An installation that does not say whether it hibernates.
      writeSystem(Object.keys(plans), '381b4222-f694-41f0-9685-ff5bb260df2e', null);
      await page.getByRole('button', { name: 'Actualizar' }).click();
      await page.getByText('No se pudo determinar el estado de la hibernación.').waitFor(long);
      check(await page.getByRole('switch', { name: 'Hibernación' }).count() === 0, 'Avanzado: sin estado, sin interruptor');
      await page.close();
    }
  });

  await scene('respuestas tardías', async () => {
    makeFixture();
    const { page } = await openOptimize(1280);
    await nav(page, 'Optimización').click();
    // A load that fails after its tab was left is not shown on the new one.
    const listing = await hold(page, 'startup_list');
    await tab(page, 'Inicio').click();
    await listing.arrived;
    await tab(page, 'Avanzado').click();
    await page.locator('button.plan').first().waitFor(long);
    const failed = page.waitForEvent('requestfailed');
    await listing.abort();
    await failed;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    check(await errorNotice(page).count() === 0, 'una respuesta de otra pestaña no muestra su error');
    check(await page.getByRole('button', { name: 'Actualizar' }).isEnabled(), 'la carga abandonada no deja la página ocupada');
    await page.close();
  });
});

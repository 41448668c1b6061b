// Page test of Seguridad and its scan-path chooser against the real service:
// built-in rules over EICAR files in a generated installation, a stand-in
// ClamAV that holds a scan running until the test lets it go, and a stand-in
// system picker whose answer and delay the test sets.
//
//   node security.mjs BUILD_DIR

import { chmodSync, existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  address, browser, check, drive, env, launch, long, nav, openPage, run, scenario, service, shot, widths, work,
} from './harness.mjs';

const eicar = 'X5O!P%@AP[4\\PZX54(P^)7CC)7}$' + 'EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*';
const ana = join(drive, 'Users', 'ana');
const downloads = join(ana, 'Downloads');
const desktopDir = join(ana, 'Desktop');
const datos = join(drive, 'Datos');
// A name made to look like markup: the page must show it as text.
const markupName = '<img src=x onerror=alert(1)>.com';

function put(path, text) {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, text);
}
function makeFixture() {
  put(join(downloads, 'eicar.com'), eicar);
  put(join(downloads, 'factura.com'), eicar);
  put(join(desktopDir, markupName), eicar);
  put(join(desktopDir, 'notas.txt'), 'nada que ver aquí');
  put(join(ana, 'AppData', 'Local', 'Temp', 'vacío.txt'), 'x');
  put(join(datos, 'muestra.bin'), eicar);
  put(join(datos, 'Sub', 'limpio.txt'), 'limpio');
}

// The stand-in ClamAV answers at once while its gate file exists and waits otherwise.
const gate = join(work, 'clamav-gate');
const tools = join(work, 'tools');
mkdirSync(tools);
const clamscan = join(tools, 'clamscan');
writeFileSync(clamscan, `#!/bin/sh
[ "$1" = --version ] && { echo 'ClamAV 0.0.0/sustituto'; exit 0; }
while [ ! -e '${gate}' ]; do sleep 0.05; done
[ -e '${gate}-fails' ] && { echo 'algo salió mal'; exit 40; }
exit 0
`);
chmodSync(clamscan, 0o755);
writeFileSync(gate, '');

// The stand-in picker prints what picker-out holds, exits with picker-code and
// waits while picker-hold exists.
const picker = join(tools, 'zenity');
const pick = (name) => join(work, `picker-${name}`);
writeFileSync(picker, `#!/bin/sh
echo "$@" > '${pick('args')}'
while [ -e '${pick('hold')}' ]; do sleep 0.05; done
cat '${pick('out')}' 2>/dev/null
exit "$(cat '${pick('code')}' 2>/dev/null || echo 0)"
`);
chmodSync(picker, 0o755);
function pickerAnswers(out, code = 0) {
  writeFileSync(pick('out'), out);
  writeFileSync(pick('code'), String(code));
}
env.VELDRIN_ZENITY = picker;

const opOf = (c) => (c.cmd === 'security' ? c.args?.call?.op : c.cmd);
const commandOf = (request) => {
  if (!request.url().endsWith('/invoke')) return null;
  try {
    return JSON.parse(request.postData() ?? '{}');
  } catch {
    return null;
  }
};
const isInvoke = (r, op) => { const c = commandOf(r.request()); return c !== null && opOf(c) === op; };

// Every command the page sends, in order: {cmd, args}. `sent.settled(op)`
// resolves once every such command sent so far has its answer, and
// `sent.reaches(op, n)` once n of them were sent: a busy machine delays both.
function recordCommands(page) {
  const sent = [];
  const open = new Map();
  const waiters = [];
  const wake = () => {
    for (const w of [...waiters]) {
      if (!w.ready()) continue;
      waiters.splice(waiters.indexOf(w), 1);
      w.resolve();
    }
  };
  const until = (ready) => new Promise((resolve, reject) => {
    if (ready()) return resolve();
    const w = { ready, resolve };
    waiters.push(w);
    setTimeout(() => {
      if (!waiters.includes(w)) return;
      waiters.splice(waiters.indexOf(w), 1);
      reject(new Error('sin respuesta del servicio'));
    }, long.timeout);
  });
  const count = (op) => sent.filter((c) => opOf(c) === op).length;
  page.on('request', (r) => {
    const c = commandOf(r);
    if (c === null) return;
    sent.push(c);
    open.set(r, opOf(c));
    wake();
  });
  const done = (r) => {
    if (open.delete(r)) wake();
  };
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  // The page reads an answer in a task of its own after the browser has it.
  sent.settled = async (op) => {
    await until(() => ![...open.values()].includes(op));
    await page.evaluate(() => new Promise((resolve) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => resolve();
      ch.port2.postMessage(0);
    }));
  };
  sent.reaches = (op, n) => until(() => count(op) >= n);
  return sent;
}

// One screenshot per width of the same state.
async function shots(page, name) {
  for (const width of widths) {
    await page.setViewportSize({ width, height: 800 });
    await shot(page, name, width);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

const tabButton = (page, label) => page.getByRole('tab', { name: label, exact: true });
const errorNotice = (page) => page.getByTestId('security-error');
const messageNotice = (page) => page.getByTestId('security-message');
const text = async (loc) => ((await loc.textContent()) ?? '').replace(/\s+/g, ' ').trim();

async function openSecurity() {
  const page = await openPage(1280);
  await nav(page, 'Seguridad').click();
  await page.getByRole('heading', { name: 'Seguridad', level: 1 }).waitFor(long);
  return page;
}

async function scanAndWait(page, button) {
  await tabButton(page, 'Analizar').click();
  await page.getByRole('button', { name: button }).and(page.locator(':enabled')).click();
  await page.locator('[data-testid=progress][data-state=finished]').waitFor(long);
}

await run(async () => {
  makeFixture();
  await launch({ VELDRIN_CLAMSCAN: clamscan });

  await scenario('Protección', async () => {
    const page = await openSecurity();
    const sent = recordCommands(page);
    await page.getByText('Motores de análisis').waitFor(long);
    check(await tabButton(page, 'Protección').getAttribute('aria-selected') === 'true', 'Seguridad: empieza en Protección');
    const engines = await page.getByTestId('engine').allTextContents();
    check(engines.length === 3, `Seguridad: tres motores (${engines.length})`);
    check(await page.locator('[data-testid=engine].off').count() >= 1, 'Seguridad: Microsoft Defender aparece como no disponible');
    check(await text(page.getByTestId('pack')) === 'Solo reglas incluidas en el programa', 'Seguridad: sin paquete de firmas');
    const sw = page.getByRole('switch', { name: 'Protección en tiempo real' });
    check(await sw.getAttribute('aria-checked') === 'false', 'Seguridad: tiempo real apagado al empezar');
    // The poll asks once a second while Protección is shown; what was sent
    // before the recording began is not counted.
    await sent.reaches('status', 2);
    check(sent.filter((c) => opOf(c) === 'status').length >= 2, 'Seguridad: el estado se consulta periódicamente');
    await shots(page, 'seguridad-proteccion');

    // Real time on: a new file in Descargas is isolated and shown as an alert.
    await sw.click();
    await page.locator('[role=switch][aria-checked=true]').waitFor(long);
    // One file after the other, so the newest alert is known; only five of seven show.
    for (let i = 1; i <= 7; i++) {
      put(join(downloads, `nuevo-${i}.com`), eicar);
      await page.getByTestId('rt-alert').first().filter({ hasText: `nuevo-${i}.com` }).waitFor(long);
    }
    const alerts = page.getByTestId('rt-alert');
    check(await alerts.count() === 5, `Seguridad: solo las cinco últimas alertas (${await alerts.count()})`);
    check(await text(alerts.first()) === 'Veldrin.EICAR_Test_File · En cuarentena C:\\Users\\ana\\Downloads\\nuevo-7.com',
      `Seguridad: la alerta nombra amenaza, estado y archivo (${await text(alerts.first())})`);
    check(!existsSync(join(downloads, 'nuevo-7.com')), 'Seguridad: el archivo nuevo queda aislado');
    await shots(page, 'seguridad-tiempo-real');
    await sw.click();
    await page.locator('[role=switch][aria-checked=false]').waitFor(long);

    // No pack server: the update fails and says so.
    await page.getByRole('button', { name: 'Buscar actualizaciones de firmas' }).click();
    await page.locator('[data-testid=security-error], [data-testid=security-message]').first().waitFor(long);
    await page.close();
  });

  await scenario('Analizar', async () => {
    const page = await openSecurity();
    await tabButton(page, 'Analizar').click();
    const quick = page.getByRole('button', { name: 'Análisis rápido' });
    await quick.and(page.locator(':enabled')).waitFor(long);
    check(await page.getByTestId('progress').count() === 0, 'Analizar: sin análisis no hay caja de progreso');
    await shots(page, 'seguridad-analizar-inicio');

    // Held in ClamAV, the scan shows its progress and locks the scan buttons.
    rmSync(gate);
    await quick.click();
    await page.locator('[data-testid=progress][data-state=running]').waitFor(long);
    check(await page.locator('.bar.indet').isVisible(), 'Analizar: barra en movimiento mientras analiza');
    check(await quick.isDisabled() && await page.getByRole('button', { name: 'Analizar ruta…' }).isDisabled(),
      'Analizar: los botones se desactivan mientras analiza');
    check(await page.getByTestId('progress').getByRole('button', { name: 'Cancelar' }).isVisible(), 'Analizar: enlace Cancelar');
    await shots(page, 'seguridad-analizar-progreso');
    await page.getByTestId('progress').getByRole('button', { name: 'Cancelar' }).click();
    await page.locator('[data-testid=progress][data-state=cancelled]').waitFor(long);
    check(await text(page.getByTestId('progress-title')) === 'Análisis cancelado', 'Analizar: análisis cancelado');
    writeFileSync(gate, '');

    await quick.and(page.locator(':enabled')).click();
    await page.locator('[data-testid=progress][data-state=finished]').waitFor(long);
    check(await text(page.getByTestId('progress-title')) === 'Análisis terminado', 'Analizar: análisis terminado');
    check(/^\d+ archivos analizados · /.test(await text(page.getByTestId('progress-line'))), 'Analizar: cifras del análisis');
    check(await text(page.getByTestId('found')) === '3 amenazas encontradas', 'Analizar: tres amenazas encontradas');
    const cards = page.getByTestId('detection');
    check(await cards.filter({ hasText: markupName }).count() === 1, 'Analizar: un nombre con marcas se muestra como texto');
    check(await page.locator('img[src=x]').count() === 0, 'Analizar: ningún nombre se interpreta como HTML');
    check((await text(cards.first())).includes('68 B · SHA-256 '), 'Analizar: tamaño y huella');
    await shots(page, 'seguridad-analizar-resultado');

    // One alone, then the rest together.
    await cards.filter({ hasText: 'factura.com' }).getByRole('button', { name: 'Aislar' }).click();
    await messageNotice(page).filter({ hasText: '1 amenaza aislada en la cuarentena.' }).waitFor(long);
    await cards.filter({ hasText: 'factura.com' }).locator('.badge.ok').waitFor(long);
    await page.getByRole('button', { name: 'Aislar todas en cuarentena' }).click();
    await messageNotice(page).filter({ hasText: '2 amenazas aisladas en la cuarentena.' }).waitFor(long);
    await page.locator('[data-testid=detection][data-state=quarantined]').nth(2).waitFor(long);
    check(await page.getByRole('button', { name: 'Aislar todas en cuarentena' }).count() === 0, 'Analizar: nada sin resolver, sin «Aislar todas»');
    check(!existsSync(join(downloads, 'eicar.com')) && !existsSync(join(desktopDir, markupName)), 'Analizar: los archivos quedan aislados');
    await shots(page, 'seguridad-analizar-aisladas');

    // An engine that fails ends the scan with the service's words.
    writeFileSync(`${gate}-fails`, '');
    await quick.click();
    await page.getByTestId('progress-message').filter({ hasText: 'ClamAV terminó con error 40' }).waitFor(long);
    check(await text(page.getByTestId('progress-title')) === 'Análisis terminado', 'Analizar: con un motor fallido, análisis terminado');
    rmSync(`${gate}-fails`);
    await page.close();
  });

  await scenario('Cuarentena', async () => {
    const page = await openSecurity();
    await tabButton(page, 'Cuarentena').click();
    const rows = page.getByTestId('quarantine-row');
    // Seven from real time, three from the scan.
    await rows.nth(9).waitFor(long);
    check(await rows.filter({ hasText: markupName }).count() === 1, 'Cuarentena: el nombre con marcas, como texto');
    check(/^\d{1,2}\/\d{1,2}\/\d{4}, \d{1,2}:\d{2}:\d{2}$/.test(await text(rows.first().locator('td').nth(2))), 'Cuarentena: fecha');
    await shots(page, 'seguridad-cuarentena');

    await rows.filter({ hasText: 'eicar.com' }).getByRole('button', { name: 'Restaurar' }).click();
    await messageNotice(page).filter({ hasText: 'Archivo restaurado en su ubicación original.' }).waitFor(long);
    check(existsSync(join(downloads, 'eicar.com')), 'Cuarentena: el archivo vuelve a su sitio');
    await rows.nth(8).waitFor(long);
    check(await rows.count() === 9, 'Cuarentena: queda una fila menos');

    const factura = rows.filter({ hasText: 'factura.com' });
    await factura.getByRole('button', { name: 'Eliminar…' }).click();
    await factura.getByRole('button', { name: 'Cancelar' }).click();
    await factura.getByRole('button', { name: 'Eliminar…' }).click();
    await shots(page, 'seguridad-cuarentena-confirmar');
    await factura.getByRole('button', { name: 'Eliminar para siempre' }).click();
    await messageNotice(page).filter({ hasText: 'Eliminado de forma definitiva.' }).waitFor(long);
    check(await rows.filter({ hasText: 'factura.com' }).count() === 0, 'Cuarentena: la fila eliminada desaparece');
    check(!existsSync(join(downloads, 'factura.com')), 'Cuarentena: eliminar no restaura');

    await tabButton(page, 'Historial').click();
    const hist = page.getByTestId('history-row');
    await hist.first().waitFor(long);
    const all = (await hist.allTextContents()).join(' | ');
    for (const label of ['Detectada', 'En cuarentena', 'Restaurada', 'Eliminada', 'análisis', 'tiempo real']) {
      check(all.includes(label), `Historial: aparece «${label}»`);
    }
    check(await page.locator('img[src=x]').count() === 0, 'Historial: ningún nombre se interpreta como HTML');
    await shots(page, 'seguridad-historial');
    await page.close();
  });

  await scenario('Exclusiones', async () => {
    const page = await openSecurity();
    const sent = recordCommands(page);
    await tabButton(page, 'Exclusiones').click();
    await page.getByText('No hay exclusiones.').waitFor(long);
    const input = page.getByRole('textbox', { name: 'Ruta a excluir' });
    const add = page.getByRole('button', { name: 'Añadir' });
    check(await add.isDisabled(), 'Exclusiones: «Añadir» sin texto, desactivado');
    await input.fill('   ');
    check(await add.isDisabled(), 'Exclusiones: solo espacios, desactivado');
    await shots(page, 'seguridad-exclusiones-vacia');

    await input.fill('C:\\');
    await add.click();
    await errorNotice(page).waitFor(long);
    check(await text(errorNotice(page)) === 'No se pudo completar la operación. no se puede excluir una unidad entera',
      `Exclusiones: una unidad entera se rechaza (${await text(errorNotice(page))})`);
    await shots(page, 'seguridad-exclusiones-error');

    await input.fill(' C:\\Users\\ana\\Proyectos');
    await add.click();
    // Done when the input was emptied (added) or the service said no.
    await page.waitForFunction(() => document.querySelector('input.search')?.value === '' ||
      document.querySelector('[data-testid=security-error]') !== null, null, long);
    const last = sent.filter((c) => opOf(c) === 'exclusion_add').at(-1);
    check(last?.args?.call?.path === ' C:\\Users\\ana\\Proyectos', 'Exclusiones: la ruta se envía tal como se escribió');
    await input.fill('C:\\Users\\ana\\Proyectos');
    await add.click();
    await page.waitForFunction(() => document.querySelector('input.search')?.value === '', null, long);
    await page.getByTestId('exclusion-row').filter({ hasText: 'Proyectos' }).first().waitFor(long);
    check(await input.inputValue() === '', 'Exclusiones: el campo se vacía');
    check(await errorNotice(page).count() === 0, 'Exclusiones: la acción borra el error anterior');
    await shots(page, 'seguridad-exclusiones');
    while (await page.getByTestId('exclusion-row').count() > 0) {
      const n = await page.getByTestId('exclusion-row').count();
      await page.getByTestId('exclusion-row').first().getByRole('button', { name: 'Quitar' }).click();
      await page.waitForFunction((k) => document.querySelectorAll('[data-testid=exclusion-row]').length < k, n, long);
    }
    await page.getByText('No hay exclusiones.').waitFor(long);
    await page.close();
  });

  await scenario('Analizar ruta', async () => {
    const page = await openSecurity();
    const sent = recordCommands(page);
    await tabButton(page, 'Exclusiones').click();
    await tabButton(page, 'Analizar').click();
    await page.getByRole('button', { name: 'Analizar ruta…' }).and(page.locator(':enabled')).click();
    const dialog = page.getByRole('dialog', { name: 'Analizar una ruta' });
    await dialog.waitFor(long);
    const field = dialog.getByRole('textbox', { name: 'Ruta' });
    const state = dialog.getByTestId('path-state');
    const go = dialog.getByRole('button', { name: 'Analizar', exact: true });
    check(await field.evaluate((el) => el === document.activeElement), 'Ruta: el campo recibe el foco');
    check(await text(state) === 'Aún no has elegido ninguna ruta.', 'Ruta: sin ruta');
    check(await go.isDisabled(), 'Ruta: «Analizar» desactivado sin ruta');
    await shots(page, 'seguridad-ruta-inicio');

    // Focus goes round the box: Shift+Tab from the field reaches the last enabled button.
    await page.keyboard.press('Shift+Tab');
    check(await dialog.getByRole('button', { name: 'Cancelar' }).evaluate((el) => el === document.activeElement),
      'Ruta: Mayús+Tab desde el campo va a «Cancelar»');
    await page.keyboard.press('Tab');
    check(await field.evaluate((el) => el === document.activeElement), 'Ruta: Tab desde el último vuelve al campo');

    // Refused paths show the service's text and keep the scan off.
    for (const [typed, why] of [
      ['Datos', 'La ruta debe ser completa (por ejemplo C:\\Carpeta o D:\\Archivo.zip), no relativa.'],
      ['C:\\NoExiste', 'Esa ruta no existe. Si es una unidad externa o de red, comprueba que está conectada.'],
    ]) {
      await field.fill(typed);
      await state.filter({ hasText: why }).waitFor(long);
      check(await field.getAttribute('aria-invalid') === 'true' && await go.isDisabled(), `Ruta: «${typed}» rechazada`);
    }
    await shots(page, 'seguridad-ruta-rechazada');

    await field.fill('"C:\\Datos"');
    await state.filter({ hasText: 'Carpeta o unidad accesible: se analizará todo su contenido.' }).waitFor(long);
    check(await text(dialog.getByTestId('path-selected')) === 'Ruta seleccionada C:\\Datos', 'Ruta: sin comillas');
    check(await field.getAttribute('aria-invalid') === 'false', 'Ruta: válida');
    await shots(page, 'seguridad-ruta-valida');
    // Typing drops the answer at once.
    await field.press('End');
    await field.press('x');
    check(await go.isDisabled(), 'Ruta: escribir desactiva «Analizar» hasta la nueva respuesta');
    await field.fill('');
    await state.filter({ hasText: 'Aún no has elegido ninguna ruta.' }).waitFor(long);

    // The picker: a folder comes back as a Windows path; a cancel changes nothing; a failure says so.
    pickerAnswers(`${datos}\n`);
    await dialog.getByRole('button', { name: 'Examinar carpeta…' }).click();
    await state.filter({ hasText: 'Carpeta o unidad accesible' }).waitFor(long);
    check(await field.inputValue() === 'C:\\Datos', 'Ruta: el explorador da la ruta de Windows');
    pickerAnswers('', 1);
    // Waited for from before the click: a quick answer may beat the click's own return.
    const cancelled = page.waitForResponse((r) => isInvoke(r, 'pick_path'), long);
    await dialog.getByRole('button', { name: 'Examinar archivo…' }).click();
    await cancelled;
    await dialog.getByRole('button', { name: 'Examinar archivo…' }).and(page.locator(':enabled')).waitFor(long);
    check(await field.inputValue() === 'C:\\Datos', 'Ruta: cancelar el explorador deja la ruta');
    pickerAnswers('', 5);
    await dialog.getByRole('button', { name: 'Examinar archivo…' }).click();
    await dialog.getByTestId('path-error').waitFor(long);
    check(await text(dialog.getByTestId('path-error')) === 'El explorador del sistema no se pudo abrir. Escribe la ruta a mano.',
      'Ruta: el fallo del explorador pide escribir la ruta');
    await shots(page, 'seguridad-ruta-error-explorador');

    // A picker answer that arrives after the dialog was closed and opened again is dropped.
    writeFileSync(pick('hold'), '');
    pickerAnswers(`${datos}\n`);
    await dialog.getByRole('button', { name: 'Examinar carpeta…' }).click();
    await dialog.getByRole('button', { name: 'Abriendo…' }).waitFor(long);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', ...long });
    await page.getByRole('button', { name: 'Analizar ruta…' }).click();
    await dialog.waitFor(long);
    check(await dialog.getByRole('button', { name: 'Examinar carpeta…' }).isEnabled(), 'Ruta: el diálogo nuevo no espera al explorador anterior');
    const late = page.waitForResponse((r) => isInvoke(r, 'pick_path'), long);
    rmSync(pick('hold'));
    await late;
    await dialog.getByRole('button', { name: 'Examinar carpeta…' }).and(page.locator(':enabled')).waitFor(long);
    check(await field.inputValue() === '' && await text(state) === 'Aún no has elegido ninguna ruta.', 'Ruta: la respuesta tardía se descarta');

    // A click on the backdrop closes; then the scan starts from a good path.
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: 'detached', ...long });
    await page.getByRole('button', { name: 'Analizar ruta…' }).click();
    await field.fill('  "C:\\Datos"  ');
    await state.filter({ hasText: 'Carpeta o unidad accesible' }).waitFor(long);
    await field.press('Enter');
    await dialog.waitFor({ state: 'detached', ...long });
    check(sent.filter((c) => opOf(c) === 'scan_start').at(-1)?.args?.call?.path === 'C:\\Datos', 'Ruta: se analiza sin comillas ni espacios');
    check(await tabButton(page, 'Analizar').getAttribute('aria-selected') === 'true', 'Ruta: vuelve a la pestaña Analizar');
    await page.locator('[data-testid=progress][data-state=finished]').waitFor(long);
    await page.getByTestId('detection').filter({ hasText: 'C:\\Datos\\muestra.bin' }).waitFor(long);
    check(await text(page.getByTestId('found')) === '1 amenaza encontrada', 'Ruta: una amenaza en C:\\Datos');
    check(await page.getByRole('button', { name: 'Aislar todas en cuarentena' }).count() === 0, 'Ruta: con una sola, sin «Aislar todas»');
    await shots(page, 'seguridad-ruta-resultado');

    // A start refused by the service (another scan runs) leaves the dialog open to retry.
    rmSync(gate);
    const other = await openSecurity();
    await page.getByRole('button', { name: 'Analizar ruta…' }).click();
    await field.fill('C:\\Datos');
    await state.filter({ hasText: 'Carpeta o unidad accesible' }).waitFor(long);
    await tabButton(other, 'Analizar').click();
    await other.getByRole('button', { name: 'Análisis rápido' }).and(other.locator(':enabled')).click();
    await other.locator('[data-testid=progress][data-state=running]').waitFor(long);
    await go.click();
    await dialog.getByTestId('path-error').waitFor(long);
    check(await go.isEnabled(), `Ruta: tras un inicio rechazado se puede reintentar (${await text(dialog.getByTestId('path-error'))})`);
    await shots(page, 'seguridad-ruta-inicio-rechazado');
    await other.getByTestId('progress').getByRole('button', { name: 'Cancelar' }).click();
    await other.locator('[data-testid=progress][data-state=cancelled]').waitFor(long);
    writeFileSync(gate, '');
    await other.close();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', ...long });
    await page.close();
  });

  await scenario('sondeo', async () => {
    // A page clock: the poll's ticks are counted per second of page time.
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.clock.install();
    const sent = recordCommands(page);
    await page.goto(address);
    await page.clock.runFor(400);
    await page.locator('[data-testid=curtain].out').waitFor({ state: 'attached', ...long });
    await page.getByRole('heading', { name: 'El servicio está activo' }).waitFor(long);
    await nav(page, 'Seguridad').click();
    await page.getByText('Motores de análisis').waitFor(long);
    const statusCalls = () => sent.filter((c) => opOf(c) === 'status').length;
    // The tab's first status and the poll's first tick may still be on their way.
    await sent.settled('status');
    // Each second of page time one tick, each answered before the next.
    for (let i = 0; i < 3; i++) {
      await sent.settled('status');
      const before = statusCalls();
      const answered = page.waitForResponse((r) => isInvoke(r, 'status'), long);
      await page.clock.runFor(1000);
      await answered;
      check(statusCalls() === before + 1, `sondeo: un estado por segundo (${statusCalls() - before})`);
    }
    // A hidden document asks nothing.
    await page.evaluate(() => Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' }));
    let before = statusCalls();
    await page.clock.runFor(3000);
    check(statusCalls() === before, 'sondeo: con el documento oculto no se pregunta');
    await page.evaluate(() => Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' }));
    const resumed = page.waitForResponse((r) => isInvoke(r, 'status'), long);
    await page.clock.runFor(1000);
    await resumed;

    // A tick asked before real time was switched on answers after the
    // switch's own status: the older answer is dropped and the switch stays on.
    await sent.settled('status');
    let releaseOld;
    const oldHeld = new Promise((resolve) => { releaseOld = resolve; });
    let oldRequest;
    const oldFetched = new Promise((resolve) => {
      let first = true;
      void page.route('**/invoke', async (route) => {
        if (!first || opOf(commandOf(route.request()) ?? {}) !== 'status') return route.continue();
        first = false;
        oldRequest = route.request();
        const answer = await route.fetch();
        resolve();
        await oldHeld;
        await route.fulfill({ response: answer });
      });
    });
    await page.clock.runFor(1000);
    await oldFetched;
    const sw = page.getByRole('switch', { name: 'Protección en tiempo real' });
    await sw.click();
    await page.locator('[role=switch][aria-checked=true]').and(page.locator(':enabled')).waitFor(long);
    releaseOld();
    await sent.settled('status');
    check(oldRequest !== undefined && await oldRequest.response() !== null, 'sondeo: la respuesta anterior llega después');
    check(await sw.getAttribute('aria-checked') === 'true', 'sondeo: una respuesta anterior que llega tarde no deshace el estado nuevo');
    await page.unroute('**/invoke');
    await sw.click();
    await page.locator('[role=switch][aria-checked=false]').and(page.locator(':enabled')).waitFor(long);

    // A poll answer held until the tab changed is dropped: its failure never shows.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/invoke', async (route) => {
      if (opOf(JSON.parse(route.request().postData() ?? '{}')) !== 'status') return route.continue();
      await held;
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ error: 'respuesta tardía' }) });
    });
    const asked = page.waitForRequest((r) => opOf(commandOf(r) ?? {}) === 'status', long);
    await page.clock.runFor(1000);
    await asked;
    await tabButton(page, 'Cuarentena').click();
    await page.getByTestId('quarantine-row').first().waitFor(long);
    const lateAnswer = page.waitForResponse((r) => isInvoke(r, 'status'), long);
    release();
    await lateAnswer;
    await tabButton(page, 'Exclusiones').click();
    await page.getByText('No hay exclusiones.').waitFor(long);
    check(await errorNotice(page).count() === 0, 'sondeo: una respuesta de un sondeo ya parado se descarta');
    await page.unroute('**/invoke');

    // Other tabs and other pages do not poll.
    before = statusCalls();
    await page.clock.runFor(3000);
    check(statusCalls() === before, 'sondeo: en Exclusiones no se consulta el estado');
    await nav(page, 'Centro').click();
    await page.clock.runFor(3000);
    check(statusCalls() === before, 'sondeo: fuera de Seguridad no se consulta');
    await page.close();
  });

  // A threat named "factura\u202Efdp.com" reads as "facturamoc.pdf" unless its
  // control is shown: in the scan's findings and in the quarantine.
  await scenario('nombres hostiles', async () => {
    const reversed = 'factura\u202Efdp.com';
    const shown = 'C:\\Users\\ana\\Downloads\\facturaU+202Efdp.com';
    put(join(downloads, reversed), eicar);
    const page = await openSecurity();
    await tabButton(page, 'Analizar').click();
    const quick = page.getByRole('button', { name: 'Análisis rápido' });
    await quick.and(page.locator(':enabled')).click();
    await page.locator('[data-testid=progress][data-state=finished]').waitFor(long);
    // Real-time protection may have isolated it before the scan got there.
    const card = page.getByTestId('detection').filter({ hasText: 'fdp.com' });
    if (await card.count() > 0) {
      check(await text(card.locator('.path')) === shown, `hostil: la ruta del hallazgo muestra el carácter de control (${await text(card.locator('.path'))})`);
      await shots(page, 'seguridad-hostil');
      await card.getByRole('button', { name: 'Aislar' }).click();
      await card.locator('.badge.ok').waitFor(long);
    }
    await tabButton(page, 'Cuarentena').click();
    const row = page.getByTestId('quarantine-row').filter({ hasText: 'fdp.com' });
    await row.waitFor(long);
    check(await text(row.locator('.path')) === shown, `hostil: la ruta en la cuarentena muestra el carácter de control (${await text(row.locator('.path'))})`);
    check(await row.locator('.path bdi').evaluate((b) => getComputedStyle(b).unicodeBidi === 'isolate' && !b.textContent.includes('\u202E')),
      'hostil: la ruta va aislada');
    await shots(page, 'seguridad-cuarentena-hostil');
    await page.close();
  });

  await scenario('el servicio se detiene', async () => {
    const page = await openSecurity();
    await page.getByText('Motores de análisis').waitFor(long);
    await tabButton(page, 'Analizar').click();
    await page.getByRole('button', { name: 'Analizar ruta…' }).and(page.locator(':enabled')).click();
    const dialog = page.getByRole('dialog', { name: 'Analizar una ruta' });
    await dialog.waitFor(long);
    const stopped = new Promise((resolve) => service.once('exit', resolve));
    service.kill('SIGINT');
    await stopped;
    // The chooser's check fails and says why; the dialog stays.
    await dialog.getByRole('textbox', { name: 'Ruta' }).fill('C:\\Datos');
    await dialog.getByTestId('path-error').waitFor(long);
    check((await text(dialog.getByTestId('path-error'))).length > 0, `Ruta: sin servicio la comprobación lo dice (${await text(dialog.getByTestId('path-error'))})`);
    await shots(page, 'seguridad-ruta-sin-servicio');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', ...long });
    // The poll's failure shows first; then the shell's check hides the tabs.
    await errorNotice(page).waitFor(long);
    await shots(page, 'seguridad-error');
    await page.getByText('No se puede contactar con el servicio de Veldrin. Inicia «VeldrinService» o reinstala Veldrin.').waitFor(long);
    check(await page.getByRole('button', { name: 'Análisis rápido' }).count() === 0, 'Seguridad: sin servicio no hay contenido');
    await shots(page, 'seguridad-sin-servicio');
    await page.close();
  });
});

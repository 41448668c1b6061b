// Page test of Recuperación against the real service: an NTFS image made by
// mkntfs at the start, filled and emptied through ntfs-3g's own driver, is
// drive E:; a large sparse image with no file system is drive F: (its deep
// search runs long enough to be watched and cancelled); the same NTFS image
// is disk 0; drive C: holds a Recycle Bin; copies go to D:.
//
//   node recovery.mjs BUILD_DIR

import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, closeSync, existsSync, mkdirSync, openSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import {
  address, bin, check, drive, env, firstLine, launch, long, nav, openPage, openPageBeforeService, run, scenario, shot, widths, work,
} from './harness.mjs';

const skipCode = 77;
const sbin = '/usr/sbin:/sbin:/usr/bin:/bin';
const tool = (name) => spawnSync('sh', ['-c', `PATH="$PATH:${sbin}" command -v ${name}`], { encoding: 'utf8' }).stdout.trim();
const tools = Object.fromEntries(['mkntfs', 'ntfs-3g', 'umount'].map((t) => [t, tool(t)]));
let fuse = false;
try {
  closeSync(openSync('/dev/fuse', 'r+'));
  fuse = true;
} catch { /* no FUSE: skipped below */ }
// The service answers recovery calls only to an elevated client of a root service.
if (process.getuid?.() !== 0 || !fuse || Object.values(tools).some((t) => t === '')) {
  console.log('SALTADO: hacen falta root, /dev/fuse, mkntfs y ntfs-3g');
  rmSync(work, { recursive: true, force: true });
  process.exit(skipCode);
}

const volumeImage = join(work, 'e.img');
const bigImage = join(work, 'f.img');
const mountDir = join(work, 'mnt');
const dDrive = join(work, 'd');
const eDrive = join(work, 'e');

// A name made to look like markup: the page must show it as text.
const markupName = '<img src=x onerror=alert(1)>.txt';
const markupText = '<b>no es negrita</b> & <script>alert(1)</script>\n';
const notes = Array.from({ length: 230 }, (_, i) => `nota-${String(i + 1).padStart(3, '0')}.txt`);
const noteText = (name) => `Contenido de ${name}: ${'línea de prueba '.repeat(8)}\n`;
const originals = new Map();
const binDeleted = 1700000000;

// A small valid PNG (a 4 × 4 grey picture) for the picture preview.
function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}
function pngChunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  body.copy(out, 4);
  out.writeUInt32BE(crc32(body), 8 + data.length);
  return out;
}
function png() {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(4, 0);
  ihdr.writeUInt32BE(4, 4);
  ihdr[8] = 8; // bit depth; colour type 0 (grey)
  const rows = Buffer.alloc(4 * 5, 0x80);
  for (let r = 0; r < 4; r++) rows[r * 5] = 0;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), pngChunk('IHDR', ihdr),
    pngChunk('IDAT', deflateSync(rows)), pngChunk('IEND', Buffer.alloc(0))]);
}

function mounted(dir) {
  return readFileSync('/proc/self/mountinfo', 'utf8').split('\n').some((l) => l.split(' ')[4] === dir);
}

// ntfs-3g in the foreground as our child: once it exits after the unmount,
// the image holds everything it wrote.
async function withMountedImage(image, dir, body) {
  mkdirSync(dir, { recursive: true });
  const driver = spawn(tools['ntfs-3g'], ['-o', 'no_detach', image, dir], { stdio: 'ignore' });
  const exited = new Promise((resolve) => driver.once('exit', resolve));
  let gone = false;
  void exited.then(() => { gone = true; });
  while (!mounted(dir)) {
    if (gone) throw new Error('ntfs-3g no pudo montar la imagen');
    await new Promise((r) => setImmediate(r));
  }
  try {
    body(dir);
  } finally {
    spawnSync('sync');
    spawnSync(tools.umount, [dir]);
    await exited;
  }
}

async function makeFixture() {
  // E: a 16 MiB NTFS volume whose files were all deleted.
  writeFileSync(volumeImage, '');
  spawnSync('truncate', ['-s', '16M', volumeImage]);
  const made = spawnSync(tools.mkntfs, ['-F', '-q', '-f', '-L', 'Fotos', '-p', '0', '-H', '0', '-S', '0', volumeImage]);
  if (made.status !== 0) throw new Error(`mkntfs: ${made.stderr}`);
  originals.set(markupName, Buffer.from(markupText));
  originals.set('playa.png', png());
  for (const n of notes) originals.set(n, Buffer.from(noteText(n)));
  await withMountedImage(volumeImage, mountDir, (dir) => {
    mkdirSync(join(dir, 'Documentos'));
    mkdirSync(join(dir, 'Fotos'));
    const where = (name) => join(dir, name.startsWith('nota-') ? 'Documentos' : 'Fotos', name);
    for (const [name, bytes] of originals) writeFileSync(where(name), bytes);
    spawnSync('sync');
    for (const name of originals.keys()) spawnSync('rm', ['-f', where(name)]);
  });

  // F: one tebibyte of nothing, read for minutes unless cancelled.
  writeFileSync(bigImage, '');
  spawnSync('truncate', ['-s', '1T', bigImage]);

  // C: a Recycle Bin with one user's folder: a file under a markup-like name.
  const bin = join(drive, '$Recycle.Bin', 'S-1-5-21-1001');
  mkdirSync(bin, { recursive: true });
  const binPath = `C:\\Users\\ana\\${markupName}`;
  const units = Buffer.from(`${binPath}\0`, 'utf16le');
  const info = Buffer.alloc(28);
  info.writeBigUInt64LE(2n, 0);
  info.writeBigUInt64LE(BigInt(markupText.length), 8);
  info.writeBigUInt64LE((BigInt(binDeleted) + 11644473600n) * 10000000n, 16);
  info.writeUInt32LE(units.length / 2, 24);
  writeFileSync(join(bin, '$IA1B2C3.txt'), Buffer.concat([info, units]));
  writeFileSync(join(bin, '$RA1B2C3.txt'), markupText);

  for (const w of widths) mkdirSync(join(dDrive, `Rescate-${w}`), { recursive: true });
  mkdirSync(join(dDrive, 'Papelera'), { recursive: true });
  mkdirSync(join(eDrive, 'Rescate'), { recursive: true });
}

// Every file under a folder, by name.
function filesUnder(dir) {
  const out = new Map();
  for (const e of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile()) out.set(e.name, readFileSync(join(e.parentPath ?? e.path, e.name)));
  }
  return out;
}

// The "Unidad" list's option for a letter.
async function chooseDrive(page, letter) {
  await page.getByRole('combobox', { name: 'Unidad' }).click();
  await page.locator('.vdsel-list [role=option]', { hasText: new RegExp(`^${letter}:`) }).click();
}

// The page loads its drives only when the service was reachable as it opened:
// it is opened once Centro shows the service's status.
async function openRecovery(width) {
  const page = await openPage(width);
  await page.getByRole('heading', { name: 'El servicio está activo' }).waitFor(long);
  await nav(page, 'Recuperación').click();
  return page;
}

const tab = (page, label) => page.getByRole('tab', { name: label });
const errorBox = (page) => page.getByTestId('rec-error');
const infoBox = (page) => page.getByTestId('rec-info');
const jobBox = (page) => page.getByTestId('job');

// Recover status requests the page sends, counted from the browser's side.
function countStatusPolls(page) {
  const seen = { recover: 0, service: 0 };
  page.on('request', (r) => {
    const body = r.postData() ?? '';
    if (body.includes('"op":"status"')) seen.recover++;
    if (body.includes('"cmd":"service_status"')) seen.service++;
  });
  return seen;
}

await run(async () => {
  await makeFixture();
  await launch({
    VELDRIN_DRIVES: `C=${drive},D=${dDrive},E=${eDrive}`,
    VELDRIN_DEVICES: `E=${volumeImage},F=${bigImage},0=${volumeImage}`,
  });

  await scenario('inicio', async () => {
    for (const width of widths) {
      const page = await openRecovery(width);
      await page.getByRole('heading', { name: 'Recuperación', level: 1 }).waitFor(long);
      check(await tab(page, 'Papelera').getAttribute('aria-selected') === 'true', `inicio: la Papelera es la pestaña inicial a ${width} px`);
      const showBin = page.getByRole('button', { name: 'Ver Papelera' });
      await showBin.and(page.locator(':enabled')).waitFor(long);
      const chosen = (await page.getByRole('combobox', { name: 'Unidad' }).textContent())?.trim() ?? '';
      check(chosen.startsWith('C:'), `inicio: la primera unidad sale elegida (${chosen})`);
      check(await page.getByText('Pulsa «Ver Papelera» para listar su contenido (vacía si no hay nada).').isVisible(), 'inicio: aviso de la Papelera sin listar');
      await shot(page, 'recuperacion-inicio', width);

      await showBin.click();
      const row = page.getByTestId('bin-table').locator('tbody tr');
      await row.first().waitFor(long);
      check(await row.count() === 1, 'Papelera: un elemento');
      check((await row.locator('strong').textContent()) === markupName, 'Papelera: el nombre con marcas se muestra como texto');
      check(await page.locator('img[src=x]').count() === 0, 'Papelera: ningún nombre se interpreta como HTML');
      check((await row.locator('td').nth(3).textContent())?.trim() === new Intl.DateTimeFormat('es-ES').format(new Date(binDeleted * 1000)), 'Papelera: fecha de borrado');
      const restore = page.getByRole('button', { name: /^Recuperar/ });
      check(await restore.isDisabled(), 'Papelera: sin marcar nada no se recupera');
      await page.getByRole('checkbox', { name: `Seleccionar ${markupName}` }).check();
      await page.getByRole('textbox', { name: 'Carpeta de destino' }).fill('D:\\Papelera');
      check(((await restore.textContent()) ?? '').includes('1 elemento'), 'Papelera: el botón cuenta lo marcado');
      await restore.click();
      await infoBox(page).waitFor(long);
      check((await infoBox(page).textContent())?.trim() === '1 elemento recuperado en D:\\Papelera.', `Papelera: resumen (${(await infoBox(page).textContent())?.trim()})`);
      await shot(page, 'recuperacion-papelera', width);
      await page.close();
    }
    const copies = [...filesUnder(join(dDrive, 'Papelera')).values()];
    check(copies.length === widths.length && copies.every((b) => b.toString() === markupText), 'Papelera: cada copia es idéntica al original');
    check(existsSync(join(drive, '$Recycle.Bin', 'S-1-5-21-1001', '$RA1B2C3.txt')), 'Papelera: el original sigue en la Papelera');
  });

  await scenario('abierta antes de saber del servicio', async () => {
    const { page, release } = await openPageBeforeService(widths[0]);
    await nav(page, 'Recuperación').click();
    await page.getByRole('heading', { name: 'Recuperación', level: 1 }).waitFor(long);
    release();
    const unit = page.getByRole('combobox', { name: 'Unidad' }).filter({ hasText: 'C:' });
    await unit.waitFor(long);
    check(await unit.count() === 1, 'Recuperación: las unidades se cargan cuando el servicio responde');
    await page.close();
  });

  await scenario('progreso', async () => {
    // Started at the first width; the others open the page while it runs.
    let seen;
    for (const [i, width] of widths.entries()) {
      const page = await openRecovery(width);
      if (i === 0) {
        await tab(page, 'Búsqueda profunda').click();
        await page.getByRole('button', { name: 'Iniciar búsqueda profunda' }).and(page.locator(':enabled')).waitFor(long);
        await chooseDrive(page, 'F');
        await page.getByRole('button', { name: 'Iniciar búsqueda profunda' }).click();
      }
      await jobBox(page).getByRole('button', { name: 'Cancelar' }).waitFor(long);
      const top = (await jobBox(page).locator('.p-top').textContent()) ?? '';
      check(top.includes(' · Unidad F:'), `progreso: caja del trabajo a ${width} px (${top.trim()})`);
      check(/^\d+%$/.test((await page.getByTestId('job-percent').textContent())?.trim() ?? ''), 'progreso: porcentaje');
      if (i > 0) {
        check(await tab(page, 'Papelera').getAttribute('aria-selected') === 'true', 'progreso: la caja sale también en la Papelera al abrir la página');
      }
      check(await page.getByRole('button', { name: 'Iniciar búsqueda profunda' }).count() === 0 ||
        await page.getByRole('button', { name: 'Iniciar búsqueda profunda' }).isDisabled(), 'progreso: no se empieza otro trabajo');
      check(await page.getByRole('combobox', { name: 'Unidad' }).isDisabled(), 'progreso: la unidad no se cambia mientras trabaja');
      // The page follows the job while it is shown.
      seen = countStatusPolls(page);
      while (seen.recover < 2) await page.waitForEvent('request', long);
      await shot(page, 'recuperacion-progreso', width);

      if (i === widths.length - 1) {
        // Leaving the page stops its poll: two service polls later no status was asked.
        await nav(page, 'Centro').click();
        const after = seen.recover;
        const service = seen.service;
        while (seen.service < service + 2) await page.waitForEvent('request', long);
        check(seen.recover <= after + 1, `progreso: al salir de la página no se pregunta más por el trabajo (${seen.recover - after})`);
        await nav(page, 'Recuperación').click();
        await jobBox(page).getByRole('button', { name: 'Cancelar' }).click();
        await jobBox(page).getByText('Cancelado', { exact: true }).waitFor(long);
        check(await jobBox(page).getByRole('button', { name: 'Cancelar' }).count() === 0, 'progreso: cancelado, sin barra ni «Cancelar»');
        check(await jobBox(page).locator('.bar').count() === 0, 'progreso: cancelado, sin barra');
        for (const w of widths) {
          await page.setViewportSize({ width: w, height: 800 });
          await shot(page, 'recuperacion-cancelado', w);
        }
      }
      await page.close();
    }
  });

  await scenario('resultado', async () => {
    for (const width of widths) {
      const page = await openRecovery(width);
      await tab(page, 'Archivos borrados').click();
      const search = page.getByRole('button', { name: 'Buscar archivos borrados' });
      await search.and(page.locator(':enabled')).waitFor(long);
      await chooseDrive(page, 'E');
      await search.click();
      const found = page.getByTestId('found');
      await found.waitFor(long);
      const heading = (await found.textContent())?.trim();
      check(heading === `${originals.size} archivos encontrados`, `resultado: ${heading} a ${width} px`);
      const rows = page.getByTestId('results').locator('tbody tr');
      check(await rows.count() === 200, 'resultado: primera página de 200');
      const more = page.getByRole('button', { name: /^Mostrar más/ });
      check((await more.textContent())?.trim() === `Mostrar más (${originals.size - 200} restantes)`, 'resultado: «Mostrar más» con lo que queda');
      await shot(page, 'recuperacion-resultado', width);
      await more.click();
      await page.waitForFunction((n) => document.querySelectorAll('[data-testid=results] tbody tr').length === n, originals.size, long);
      check(await more.count() === 0, 'resultado: todo cargado, sin «Mostrar más»');
      check(await page.locator('img[src=x]').count() === 0, 'resultado: ningún nombre se interpreta como HTML');
      await page.getByRole('button', { name: 'Seleccionar los intactos' }).click();
      const all = (await page.getByRole('button', { name: /^Recuperar/ }).textContent())?.trim() ?? '';
      check(all.startsWith(`Recuperar ${originals.size} archivos (`), `resultado: los intactos, todos marcados (${all})`);
      await page.getByRole('button', { name: 'Quitar selección' }).click();
      check(await page.getByRole('button', { name: 'Quitar selección' }).isDisabled(), 'resultado: sin selección');

      // The filter is the service's: it waits for quiet typing.
      const filterBox = page.getByRole('textbox', { name: 'Filtrar' });
      const room = await filterBox.evaluate((input) => {
        const style = getComputedStyle(input);
        const ctx = document.createElement('canvas').getContext('2d');
        ctx.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        const inner = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return { inner, text: ctx.measureText(input.placeholder).width };
      });
      check(room.text <= room.inner, `resultado: el texto del filtro cabe entero a ${width} px (${Math.round(room.text)} de ${room.inner} px)`);
      const box = await rows.first().getByRole('checkbox').boundingBox();
      check(box?.width === 18 && box?.height === 18, `resultado: las casillas de las filas son las propias, de 18 px (${box?.width})`);
      await filterBox.fill('onerror');
      await page.waitForFunction(() => document.querySelectorAll('[data-testid=results] tbody tr').length === 1, null, long);
      check((await found.textContent())?.trim() === '1 archivo encontrado', 'resultado: el filtro deja uno');
      const markupRow = rows.filter({ hasText: markupName });
      check(await markupRow.locator('strong').textContent() === markupName, 'resultado: el nombre con marcas como texto');
      await markupRow.getByRole('button', { name: 'Ver' }).click();
      const dialog = page.getByRole('dialog', { name: 'Vista previa' });
      await dialog.waitFor(long);
      check((await dialog.locator('pre').textContent()) === markupText, 'vista previa: el texto tal cual');
      check(await page.locator('script:text("alert")').count() === 0 && await page.locator('b', { hasText: 'no es negrita' }).count() === 0, 'vista previa: el texto no se interpreta');
      await shot(page, 'recuperacion-vista-texto', width);
      await dialog.getByRole('button', { name: 'Cerrar' }).click();
      await dialog.waitFor({ state: 'detached', ...long });

      await filterBox.fill('playa');
      await page.waitForFunction(() => [...document.querySelectorAll('[data-testid=results] tbody tr strong')].map((s) => s.textContent).join() === 'playa.png', null, long);
      await rows.first().getByRole('button', { name: 'Ver' }).click();
      const picture = dialog.getByRole('img', { name: 'Vista previa de playa.png' });
      await picture.waitFor(long);
      check(((await picture.getAttribute('src')) ?? '').startsWith('data:image/png'), 'vista previa: imagen como data: URL');
      await shot(page, 'recuperacion-vista-imagen', width);
      await dialog.getByRole('button', { name: 'Cerrar' }).click();

      // Restore the two of Fotos and compare the bytes with the originals.
      const fotos = [markupName, 'playa.png'];
      await filterBox.fill('fotos');
      await page.waitForFunction((n) => document.querySelectorAll('[data-testid=results] tbody tr').length === n, fotos.length, long);
      for (const name of fotos) await page.getByRole('checkbox', { name: `Seleccionar ${name}` }).check();
      await page.getByRole('textbox', { name: 'Carpeta de destino' }).fill(`D:\\Rescate-${width}`);
      const restore = page.getByRole('button', { name: /^Recuperar/ });
      const label = (await restore.textContent())?.trim() ?? '';
      check(label === `Recuperar 2 archivos (${originals.get(markupName).length + originals.get('playa.png').length} B)`, `recuperar: el botón cuenta y suma lo marcado (${label})`);
      await restore.click();
      await infoBox(page).waitFor(long);
      const text = (await infoBox(page).textContent())?.trim() ?? '';
      check(/^2 archivos recuperados \(\d+ B\) en .*Rescate-\d+\.$/.test(text), `recuperar: resumen (${text})`);
      await infoBox(page).scrollIntoViewIfNeeded();
      await shot(page, 'recuperacion-recuperado', width);
      const restored = filesUnder(join(dDrive, `Rescate-${width}`));
      for (const name of fotos) {
        const copy = [...restored].find(([n]) => n === name || n === name.replace(/[<>]/g, '_'));
        check(copy !== undefined && copy[1].equals(originals.get(name)), `recuperar: ${name} idéntico al original a ${width} px`);
      }
      await page.close();
    }
  });

  await scenario('discos', async () => {
    for (const width of widths) {
      const page = await openRecovery(width);
      await tab(page, 'Discos y particiones').click();
      const search = page.getByRole('button', { name: 'Buscar particiones' });
      await search.and(page.locator(':enabled')).waitFor(long);
      await page.getByRole('combobox', { name: 'Disco' }).filter({ hasText: 'Disco 0 · 16,0 MB' }).waitFor(long);
      await search.click();
      const table = page.getByTestId('partitions');
      await table.waitFor(long);
      check(((await table.locator('tbody tr').first().textContent()) ?? '').includes('NTFS'), 'discos: una partición NTFS');
      await shot(page, 'recuperacion-particiones', width);
      await table.getByRole('button', { name: 'Archivos borrados' }).first().click();
      await page.getByTestId('found').waitFor(long);
      check(await tab(page, 'Archivos borrados').getAttribute('aria-selected') === 'true', 'discos: explorar lleva a «Archivos borrados»');
      check((await page.getByTestId('found').textContent())?.trim() === `${originals.size} archivos encontrados`, 'discos: lo borrado de la partición');
      await page.close();
    }
  });

  await scenario('error', async () => {
    for (const [i, width] of widths.entries()) {
      const page = await openRecovery(width);
      await tab(page, 'Archivos borrados').click();
      // Opened after the finished scan of the disk, the page shows what it found.
      if (i === 0) await page.getByTestId('found').waitFor(long);
      await page.getByRole('button', { name: 'Buscar archivos borrados' }).and(page.locator(':enabled')).waitFor(long);

      // A scan of drive E:, then a destination on that same drive.
      await chooseDrive(page, 'E');
      await page.getByRole('button', { name: 'Buscar archivos borrados' }).click();
      await page.getByTestId('found').waitFor(long);
      await page.getByRole('checkbox', { name: 'Seleccionar nota-001.txt' }).check();
      await page.getByRole('textbox', { name: 'Carpeta de destino' }).fill('e:\\Rescate');
      await page.getByTestId('same-drive').waitFor(long);
      await page.getByRole('button', { name: /^Recuperar/ }).click();
      await errorBox(page).waitFor(long);
      const text = (await errorBox(page).textContent()) ?? '';
      check(text.includes('No se pudo completar la operación.') && text.includes('es el origen'), `error: destino en la unidad de origen a ${width} px`);
      check(await errorBox(page).getByRole('checkbox', { name: /^Guardar de todas formas en la misma unidad/ }).isVisible(), 'error: se ofrece guardar de todas formas');
      check(readdirSync(join(eDrive, 'Rescate')).length === 0, 'error: nada se escribe en la unidad de origen');
      await errorBox(page).scrollIntoViewIfNeeded();
      await shot(page, 'recuperacion-error-destino', width);

      // A table scan of a drive without NTFS fails as a job.
      await chooseDrive(page, 'F');
      await page.getByRole('button', { name: 'Buscar archivos borrados' }).click();
      await jobBox(page).getByText('No se pudo completar', { exact: true }).waitFor(long);
      const message = (await jobBox(page).locator('.muted').textContent())?.trim() ?? '';
      check(message !== '' && ((await errorBox(page).textContent()) ?? '').includes(message), `error: el fallo del trabajo en la caja y en el aviso (${message})`);
      check(((await jobBox(page).textContent()) ?? '').includes(' · Unidad F:'), 'error: la caja nombra el origen');
      await shot(page, 'recuperacion-error-trabajo', width);

      // An image that does not exist is refused at the start.
      await tab(page, 'Discos y particiones').click();
      await page.getByRole('combobox', { name: 'Origen' }).click();
      await page.locator('.vdsel-list [role=option]', { hasText: 'Archivo de imagen' }).click();
      await page.getByRole('textbox', { name: 'Ruta de la imagen' }).fill('C:\\no-existe.img');
      await page.getByRole('button', { name: 'Buscar particiones' }).click();
      await errorBox(page).waitFor(long);
      const refused = (await errorBox(page).textContent()) ?? '';
      check(refused.includes('No se pudo completar la operación.') && refused.includes('No existe'), `error: una imagen que no existe (${refused.trim()})`);
      check(statSync(volumeImage).size > 0, 'error: la imagen de origen sigue ahí');
      await shot(page, 'recuperacion-error-imagen', width);
      await page.close();
    }
  });

  // Recycle Bin entries whose names a user could be fooled by: a direction
  // override ("factura\u202Efdp.exe" reads "facturaexe.pdf") and a name of
  // 10,000 characters without a space, written as Windows writes $I files.
  await scenario('nombres hostiles', async () => {
    const bin = join(drive, '$Recycle.Bin', 'S-1-5-21-1001');
    const entries = [['$IH0STIL1.exe', `C:\\Users\\ana\\factura\u202Efdp.exe`], ['$IH0STIL2.txt', `C:\\Users\\ana\\Largo${'x'.repeat(10000)}`]];
    for (const [file, original] of entries) {
      const units = Buffer.from(`${original}\0`, 'utf16le');
      const info = Buffer.alloc(28);
      info.writeBigUInt64LE(2n, 0);
      info.writeBigUInt64LE(4n, 8);
      info.writeBigUInt64LE((BigInt(binDeleted) + 11644473600n) * 10000000n, 16);
      info.writeUInt32LE(units.length / 2, 24);
      writeFileSync(join(bin, file), Buffer.concat([info, units]));
      writeFileSync(join(bin, `$R${file.slice(2)}`), 'hola');
    }
    try {
      for (const width of widths) {
        const page = await openRecovery(width);
        await page.getByRole('button', { name: 'Ver Papelera' }).and(page.locator(':enabled')).click();
        const table = page.getByTestId('bin-table');
        const reversed = table.locator('tbody tr', { hasText: 'fdp.exe' });
        await reversed.waitFor(long);
        check((await reversed.locator('strong').textContent())?.trim() === 'facturaU+202Efdp.exe', `hostil: el carácter de control del nombre se ve a ${width} px (${(await reversed.locator('strong').textContent())?.trim()})`);
        check(await reversed.getByRole('checkbox').evaluate((c) => { const r = c.getBoundingClientRect(); return r.width === 18 && r.height === 18; }), 'hostil: la casilla de la fila es la propia, de 18 px');
        const inside = await page.evaluate(() => {
          const panel = document.querySelector('section.page').getBoundingClientRect();
          const t = document.querySelector('[data-testid=bin-table]').getBoundingClientRect();
          return t.left >= panel.left && t.right <= panel.right;
        });
        check(inside, `hostil: un nombre de 10.000 caracteres no ensancha la Papelera a ${width} px`);
        await shot(page, 'recuperacion-papelera-hostil', width);
        await page.close();
      }
    } finally {
      for (const [file] of entries) for (const f of [file, `$R${file.slice(2)}`]) rmSync(join(bin, f), { force: true });
    }
  });

  await scenario('sin escritorio', async () => {
    // Opened without the preview's token the interface talks to no service.
    const bare = new URL(address);
    bare.search = '';
    const page = await openPage(1280, bare.toString());
    await nav(page, 'Recuperación').click();
    await page.getByText('No se puede contactar con el servicio de Veldrin. Inicia «VeldrinService» o reinstala Veldrin.').waitFor(long);
    check(await page.getByRole('combobox', { name: 'Unidad' }).count() === 0, 'sin escritorio: aviso sin servicio y sin zona de trabajo');
    await page.close();
  });

  await scenario('administrador', async () => {
    // A second preview as an ordinary user: the service refuses it every
    // recovery call, and the page turns into its not-elevated state.
    chmodSync(work, 0o711);
    const child = spawn(join(bin, 'veldrin-preview'), [], {
      env: { ...env, HOME: '/nonexistent' }, uid: 65534, gid: 65534, stdio: ['ignore', 'pipe', 'inherit'],
    });
    try {
      const userAddress = await firstLine(child, 'veldrin-preview sin privilegios');
      for (const width of widths) {
        const page = await openPage(width, userAddress);
        await page.getByRole('heading', { name: 'El servicio está activo' }).waitFor(long);
        await nav(page, 'Recuperación').click();
        const notice = page.getByTestId('rec-admin');
        await notice.waitFor(long);
        const text = (await notice.textContent()) ?? '';
        check(text.includes('Hace falta ejecutar Veldrin como administrador.') && text.includes('Para leer el disco hay que tener permisos de administrador'),
          `administrador: aviso a ${width} px`);
        check(await page.getByRole('combobox', { name: 'Unidad' }).count() === 0, 'administrador: sin zona de trabajo');
        check(await page.getByRole('button', { name: 'Reiniciar como administrador' }).isEnabled(), 'administrador: se ofrece reiniciar');
        await shot(page, 'recuperacion-administrador', width);
        await page.close();
      }
    } finally {
      child.kill('SIGTERM');
    }
  });
});

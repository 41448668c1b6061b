// The Desinstalar page against the real service over a generated
// installation whose SOFTWARE hive lists applications. Zenit Painter's
// uninstaller is a script of this test: it notes its arguments, waits until
// the test lets it go, removes the program folder and the Uninstall entry,
// and ends with the exit code the test chose.
//
//   node uninstall.mjs BUILD_DIR

import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  bin, check, drive, env, firstLine, launch, long, nav, openPage, openPageBeforeService, run, scenario, shot, widths, work, writeAged,
} from './harness.mjs';
import { emptyHives, merge, regFile, software, system } from './installation.mjs';

const sid = 'S-1-5-21-7-7-7-1001';
const ntuser = join(drive, 'Users', 'ana', 'NTUSER.DAT');
const hklm = 'HKEY_LOCAL_MACHINE\\SOFTWARE';
const hku = `HKEY_USERS\\${sid}`;
const uninstallKey = 'Microsoft\\Windows\\CurrentVersion\\Uninstall';

const zenitHost = join(drive, 'Program Files', 'Zenit Painter');
const zenitData = join(drive, 'Users', 'ana', 'AppData', 'Roaming', 'Zenit Painter');
const zenitBeta = join(drive, 'Users', 'ana', 'AppData', 'Local', 'Zenit Painter Beta');
const marker = join(work, 'uninstaller-ran');
const release = join(work, 'uninstaller-release');
const exitCodeFile = join(work, 'uninstaller-exit');
// A name made to look like markup: the page must show it as text.
const markupName = '<img src=x onerror=alert(1)>';

function baseFixture() {
  emptyHives(software, system, ntuser);
  merge(software, hklm, {
    [`Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\${sid}`]: { ProfileImagePath: 'C:\\Users\\ana' },
    [`${uninstallKey}\\Markup`]: { DisplayName: markupName, Publisher: '<b>Fab</b>' },
    [`${uninstallKey}\\Roto`]: { DisplayName: 'Roto Tool', Publisher: 'Roto', UninstallString: '"C:\\Roto\\unins.exe" /x' },
    [`${uninstallKey}\\Atlas`]: { DisplayName: 'Atlas Suite', Publisher: 'Atlas', DisplayVersion: '10', EstimatedSize: 900000,
      UninstallString: 'C:\\Atlas\\remove.exe' },
  });
  merge(ntuser, hku, { [`Software\\${uninstallKey}\\Chat`]: { DisplayName: 'Chat Local', Publisher: 'Nube' } });
  // What an application uninstalled long ago left: found only by name.
  writeAged(join(drive, 'Users', 'ana', 'AppData', 'Local', 'Vieja Agenda', 'notas.db'), 3000, 86400);
}

// Zenit Painter as freshly installed; its uninstaller ends with `code`.
function installZenit(code) {
  mkdirSync(zenitHost, { recursive: true });
  writeAged(join(zenitHost, 'zenit.dat'), 5000, 86400);
  writeAged(join(zenitData, 'prefs.ini'), 1200, 86400);
  // Only like the name: offered for review, never ticked.
  writeAged(join(zenitBeta, 'cache.bin'), 800, 86400);
  const remove = regFile(hklm, { [`-${uninstallKey}\\Zenit`]: {} });
  const script = join(zenitHost, 'unins000.exe');
  writeFileSync(script, [
    '#!/bin/sh',
    `printf '%s\\n' "$@" > '${marker}'`,
    // Waits for the test, as a real uninstaller waits for its user.
    `while [ ! -e '${release}' ]; do sleep 0.05; done`,
    `rm -f '${release}'`,
    `rm -rf '${zenitHost}'`,
    `hivexregedit --merge --prefix '${hklm}' '${software}' '${remove}'`,
    `exit "$(cat '${exitCodeFile}')"`,
    '',
  ].join('\n'));
  chmodSync(script, 0o755);
  writeFileSync(exitCodeFile, String(code));
  merge(software, hklm, {
    [`${uninstallKey}\\Zenit`]: {
      DisplayName: 'Zenit Painter', Publisher: 'Zenit Labs', DisplayVersion: '4.2', EstimatedSize: 2048,
      InstallLocation: 'C:\\Program Files\\Zenit Painter',
      UninstallString: '"C:\\Program Files\\Zenit Painter\\unins000.exe"',
      QuietUninstallString: '"C:\\Program Files\\Zenit Painter\\unins000.exe" /SILENT',
    },
    'Zenit Painter': { Theme: 'dark' },
  });
  rmSync(marker, { force: true });
}

// Polls a state of the disk; the bound only stops a hang.
async function until(done, what) {
  const end = Date.now() + 60000;
  while (!done()) {
    if (Date.now() > end) throw new Error(`${what}: no ocurre`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const rowNames = (page) => page.locator('table.apps tbody tr td:first-child').allTextContents();
const backups = () => {
  const dir = join(env.VELDRIN_DATA_DIR, 'uninstall', 'registry-backups');
  return existsSync(dir) ? readdirSync(dir).filter((f) => f.endsWith('.reg')).length : 0;
};

// Only a root client gets the uninstaller's answers, as on Windows only an
// elevated one does.
if (process.getuid() !== 0) {
  console.log('omitida: hace falta ejecutarla como root');
  rmSync(work, { recursive: true, force: true });
  process.exit(77);
}

await run(async () => {
  baseFixture();
  await launch();

  await scenario('inicio', async () => {
    for (const width of widths) {
      installZenit(0);
      const page = await openPage(width);
      await nav(page, 'Desinstalar').click();
      await page.getByRole('heading', { name: 'Desinstalar aplicaciones', level: 1 }).waitFor(long);
      await page.locator('tr.pick').first().waitFor(long);
      const names = await rowNames(page);
      check(JSON.stringify(names) === JSON.stringify([markupName, 'Atlas Suite', 'Chat Local', 'Roto Tool', 'Zenit Painter']),
        `Desinstalar: la lista por nombre a ${width} px (${names.join(' | ')})`);
      check(await page.locator('img[src=x]').count() === 0, 'Desinstalar: un nombre con marcas se muestra como texto');
      const zenit = page.locator('tr.pick', { hasText: 'Zenit Painter' });
      check((await zenit.locator('td').allTextContents()).join('|') === 'Zenit Painter|Zenit Labs|4.2|2,0 MB', 'Desinstalar: columnas de una fila');
      check((await page.locator('tr.pick', { hasText: 'Chat Local' }).locator('td').nth(3).textContent()) === '—', 'Desinstalar: sin tamaño se lee —');

      // Sorting by size puts the sizeless ones last, in the service's order.
      await page.getByRole('combobox', { name: 'Ordenar' }).click();
      await page.getByRole('option', { name: 'Ordenar por tamaño' }).click();
      const bySize = await rowNames(page);
      check(bySize[0] === 'Atlas Suite' && bySize[1] === 'Zenit Painter', `Desinstalar: orden por tamaño (${bySize.join(' | ')})`);

      const search = page.getByRole('textbox', { name: 'Buscar aplicación' });
      await search.fill('  ZENIT labs ');
      check(JSON.stringify(await rowNames(page)) === '["Zenit Painter"]', 'Desinstalar: la búsqueda mira nombre y fabricante');
      await search.fill('nada parecido');
      await page.getByText('No hay aplicaciones que coincidan.').waitFor(long);
      await shot(page, 'desinstalar-sin-coincidencias', width);
      await search.fill('');

      // An application without an uninstaller still offers the search for leftovers.
      await page.locator('tr.pick', { hasText: markupName }).click();
      const detail = page.getByTestId('app-detail');
      await detail.getByText('Sin desinstalador registrado.').waitFor(long);
      check(await detail.getByRole('button', { name: 'Solo buscar restos' }).isVisible(), 'Desinstalar: sin desinstalador se pueden buscar restos');
      check(await detail.getByRole('button', { name: 'Desinstalar y limpiar' }).count() === 0, 'Desinstalar: sin desinstalador no hay botón de desinstalar');

      // The keyboard selects a row too.
      await zenit.focus();
      await page.keyboard.press('Enter');
      await detail.getByText('Zenit Painter', { exact: true }).waitFor(long);
      const line = (await detail.locator('.d-info > div.muted').textContent())?.trim();
      check(line === 'Zenit Labs · versión 4.2 · 2,0 MB', `Desinstalar: línea del detalle (${line})`);
      check((await detail.locator('.badge').textContent()) === 'Todo el equipo', 'Desinstalar: alcance del equipo');
      check((await detail.locator('.path').textContent()) === 'C:\\Program Files\\Zenit Painter', 'Desinstalar: carpeta de instalación');
      check(await detail.getByRole('checkbox', { name: 'Desinstalar sin preguntas' }).isVisible(), 'Desinstalar: opción silenciosa cuando la hay');
      check(await zenit.evaluate((r) => r.classList.contains('on')), 'Desinstalar: la fila elegida se marca');
      await shot(page, 'desinstalar-lista', width);

      const byName = page.getByRole('button', { name: 'Buscar restos', exact: true });
      const nameBox = page.getByRole('textbox', { name: 'Nombre de la aplicación' });
      for (const [text, enabled] of [['abc', false], ['  abc  ', false], ['abcd', true]]) {
        await nameBox.fill(text);
        check(await byName.isEnabled() === enabled, `Desinstalar: «Buscar restos» con ${JSON.stringify(text)}`);
      }
      await page.close();
    }
  });

  await scenario('desinstalar, restos y eliminación', async () => {
    for (const width of widths) {
      // One run ends with a code other than 0: a warning, not a failure.
      const code = width === 1100 ? 3 : 0;
      installZenit(code);
      const page = await openPage(width);
      await nav(page, 'Desinstalar').click();
      await page.locator('tr.pick', { hasText: 'Zenit Painter' }).click();
      const quietBox = page.getByRole('checkbox', { name: 'Desinstalar sin preguntas' });
      if (width === 999) await quietBox.check();
      await page.getByRole('button', { name: 'Desinstalar y limpiar' }).click();

      // The uninstaller waits for the test: the page shows it running.
      const running = page.getByTestId('running');
      await running.waitFor(long);
      check((await running.locator('strong').textContent()) === 'Ejecutando el desinstalador de Zenit Painter…', 'Desinstalar: texto del progreso');
      await shot(page, 'desinstalar-ejecutando', width);
      await until(() => existsSync(marker), 'el desinstalador arranca');
      const args = readFileSync(marker, 'utf8').trim();
      check(args === (width === 999 ? '/SILENT' : ''), `Desinstalar: argumentos del desinstalador (${JSON.stringify(args)})`);
      writeFileSync(release, '');

      await page.getByRole('heading', { name: 'Restos de Zenit Painter' }).waitFor(long);
      check(await page.getByTestId('exit-code').count() === (code === 0 ? 0 : 1), `Desinstalar: aviso del código ${code}`);
      if (code !== 0) {
        check((await page.getByTestId('exit-code').textContent())?.trim() ===
          'El desinstalador terminó con el código 3: puede que no se haya completado. Revisa los restos antes de borrar.', 'Desinstalar: texto del código de salida');
      }
      check(await page.getByTestId('still-installed').count() === 0, 'Desinstalar: ya no figura como instalada');
      const rows = page.locator('table.leftovers tbody tr');
      const targets = await rows.locator('.path').allTextContents();
      check(targets.includes('C:\\Users\\ana\\AppData\\Roaming\\Zenit Painter') && targets.includes('HKLM\\SOFTWARE\\Zenit Painter'),
        `Desinstalar: restos encontrados (${targets.join(' | ')})`);
      const ticked = await rows.locator('input:checked').count();
      check(ticked > 0 && ticked === await rows.locator('.badge.ok').count(), 'Desinstalar: solo lo seguro sale marcado');
      const review = rows.filter({ hasText: 'Zenit Painter Beta' });
      check(((await review.locator('.badge.warn').textContent()) ?? '').startsWith('Revisar · ') && !(await review.getByRole('checkbox').isChecked()),
        'Desinstalar: lo de nombre parecido se revisa, sin marcar');
      await shot(page, 'desinstalar-restos', width);

      // Unticking everything disables the button and reads "0 restos".
      for (const box of await rows.locator('input[type=checkbox]').all()) await box.uncheck();
      const remove = page.getByRole('button', { name: /^Eliminar \d/ });
      check((await remove.textContent())?.trim() === 'Eliminar 0 restos' && await remove.isDisabled(), 'Desinstalar: nada marcado, nada que eliminar');
      const folderRow = rows.filter({ hasText: 'AppData\\Roaming\\Zenit Painter' });
      const keyRow = rows.filter({ hasText: 'HKLM\\SOFTWARE\\Zenit Painter' });
      await keyRow.getByRole('checkbox').check();
      check((await remove.textContent())?.trim() === 'Eliminar 1 resto', 'Desinstalar: una clave no suma tamaño');
      await folderRow.getByRole('checkbox').check();
      check((await remove.textContent())?.trim() === 'Eliminar 2 restos (1,2 KB)', `Desinstalar: texto del botón (${(await remove.textContent())?.trim()})`);
      const before = backups();
      await remove.click();

      const done = page.getByTestId('done');
      await done.waitFor(long);
      const doneText = (await done.locator('p').first().textContent())?.trim();
      check(doneText === '2 restos eliminados · 1,2 KB liberados.', `Desinstalar: resultado (${doneText})`);
      check(((await done.locator('p.muted').textContent()) ?? '').startsWith('Copias del registro en '), 'Desinstalar: dónde quedan las copias');
      check(!existsSync(zenitData), 'Desinstalar: la carpeta de datos se borra');
      check(existsSync(zenitBeta), 'Desinstalar: lo no marcado queda');
      check(backups() > before, 'Desinstalar: la clave se guarda en un .reg antes de borrarla');
      await shot(page, 'desinstalar-hecho', width);
      await page.getByRole('button', { name: 'Volver a la lista' }).click();
      await page.locator('tr.pick').first().waitFor(long);
      check(!(await rowNames(page)).includes('Zenit Painter'), 'Desinstalar: la aplicación ya no está en la lista');
      await page.close();
    }
  });

  await scenario('sigue instalada y un resto que no se puede borrar', async () => {
    for (const width of widths) {
      installZenit(0);
      const page = await openPage(width);
      await nav(page, 'Desinstalar').click();
      await page.locator('tr.pick', { hasText: 'Zenit Painter' }).click();
      await page.getByRole('button', { name: 'Solo buscar restos' }).click();
      const still = page.getByTestId('still-installed');
      await still.waitFor(long);
      check((await still.textContent())?.trim() === 'Zenit Painter sigue instalada. Si borras estos restos podría dejar de funcionar; lo normal es desinstalarla primero.',
        `Desinstalar: aviso de que sigue instalada a ${width} px`);
      check(!existsSync(marker), 'Desinstalar: solo buscar restos no ejecuta el desinstalador');
      // The data folder is swapped for a link before the removal: it must not be followed.
      const decoy = join(work, `decoy-${width}`);
      writeAged(join(decoy, 'keep.txt'), 10, 0);
      rmSync(zenitData, { recursive: true });
      symlinkSync(decoy, zenitData);
      const rows = page.locator('table.leftovers tbody tr');
      for (const box of await rows.locator('input[type=checkbox]').all()) await box.uncheck();
      await rows.filter({ hasText: 'AppData\\Roaming\\Zenit Painter' }).getByRole('checkbox').check();
      await rows.filter({ hasText: 'HKLM\\SOFTWARE\\Zenit Painter' }).getByRole('checkbox').check();
      await page.getByRole('button', { name: /^Eliminar \d/ }).click();
      await page.getByTestId('done').waitFor(long);
      const failed = page.getByTestId('failed');
      check(await failed.count() === 1, 'Desinstalar: un resto que no se pudo eliminar');
      check((await failed.locator('.path').textContent()) === 'C:\\Users\\ana\\AppData\\Roaming\\Zenit Painter' &&
        ((await failed.textContent()) ?? '').length > 'C:\\Users\\ana\\AppData\\Roaming\\Zenit Painter'.length,
        `Desinstalar: el resto y su motivo (${(await failed.textContent())?.trim()})`);
      check(((await page.getByTestId('done').locator('p').first().textContent()) ?? '').trim() === '1 resto eliminado.', 'Desinstalar: solo cuenta lo eliminado');
      check(existsSync(join(decoy, 'keep.txt')), 'Desinstalar: un enlace nunca lleva el borrado fuera');
      await shot(page, 'desinstalar-fallos', width);
      rmSync(zenitData);
      await page.close();
    }
  });

  await scenario('abierta antes de saber del servicio', async () => {
    // The shell's first status answer is held until the page is open: on a
    // busy machine the page can be opened first.
    const { page, release } = await openPageBeforeService(1280);
    await nav(page, 'Desinstalar').click();
    await page.getByRole('heading', { name: 'Desinstalar aplicaciones', level: 1 }).waitFor(long);
    release();
    await page.locator('tr.pick').first().waitFor(long);
    check(await page.locator('tr.pick').count() > 0, 'Desinstalar: la lista se carga cuando el servicio responde');
    await page.close();
  });

  await scenario('restos por nombre', async () => {
    const page = await openPage(1280);
    await nav(page, 'Desinstalar').click();
    await page.locator('tr.pick').first().waitFor(long);
    const nameBox = page.getByRole('textbox', { name: 'Nombre de la aplicación' });
    await nameBox.fill('Vieja Agenda');
    await page.getByRole('button', { name: 'Buscar restos', exact: true }).click();
    await page.getByRole('heading', { name: 'Restos de Vieja Agenda' }).waitFor(long);
    check(await page.locator('table.leftovers .path', { hasText: 'AppData\\Local\\Vieja Agenda' }).count() === 1, 'Desinstalar: restos de una aplicación ya desinstalada');
    await shot(page, 'desinstalar-por-nombre', 1280);
    await page.getByRole('button', { name: 'Cancelar' }).click();
    await nameBox.fill('Nada Instalado Nunca');
    await page.getByRole('button', { name: 'Buscar restos', exact: true }).click();
    await page.getByRole('heading', { name: 'No quedan restos de Nada Instalado Nunca' }).waitFor(long);
    check(await page.getByRole('button', { name: 'Volver a la lista' }).isVisible(), 'Desinstalar: sin restos solo se vuelve a la lista');
    await shot(page, 'desinstalar-sin-restos', 1280);
    await page.close();
  });

  await scenario('errores', async () => {
    for (const width of widths) {
      const page = await openPage(width);
      await nav(page, 'Desinstalar').click();
      // An uninstaller whose program is not on the disk.
      await page.locator('tr.pick', { hasText: 'Roto Tool' }).click();
      await page.getByRole('button', { name: 'Desinstalar y limpiar' }).click();
      const error = page.getByTestId('uninstall-error');
      await error.waitFor(long);
      const text = (await error.textContent())?.trim() ?? '';
      check(text.startsWith('No se pudo completar la operación. no se pudo ejecutar el desinstalador: '), `Desinstalar: error del desinstalador (${text})`);
      check(await page.getByTestId('app-detail').getByText('Roto Tool').isVisible(), 'Desinstalar: tras el fallo la aplicación sigue elegida');
      await shot(page, 'desinstalar-error', width);
      // Selecting clears the notice; a name the service finds too generic is refused with its text.
      await page.locator('tr.pick', { hasText: 'Atlas Suite' }).click();
      check(await error.count() === 0, 'Desinstalar: elegir otra aplicación quita el aviso');
      await page.getByRole('textbox', { name: 'Nombre de la aplicación' }).fill('Microsoft');
      await page.getByRole('button', { name: 'Buscar restos', exact: true }).click();
      await error.waitFor(long);
      check(((await error.textContent()) ?? '').trim().length > 'No se pudo completar la operación.'.length, `Desinstalar: nombre demasiado genérico (${(await error.textContent())?.trim()})`);
      await page.close();
    }
  });

  // Names an installer may write: 10,000 characters without a space, and a
  // direction override that makes "Visor\u202Eexe.fdp" read as a PDF viewer.
  await scenario('nombres hostiles', async () => {
    const longName = `Largo${'x'.repeat(10000)}`;
    const reversed = 'Visor\u202Eexe.fdp';
    merge(software, hklm, {
      [`${uninstallKey}\\Largo`]: { DisplayName: longName, Publisher: `Fab${'y'.repeat(10000)}`, DisplayVersion: '1.0', EstimatedSize: 19968 },
      [`${uninstallKey}\\Reves`]: { DisplayName: { sz: reversed }, Publisher: 'Reves', InstallLocation: { sz: `C:\\Program Files\\${reversed}` } },
    });
    for (const width of widths) {
      const page = await openPage(width);
      await nav(page, 'Desinstalar').click();
      const long_ = page.locator('tr.pick', { hasText: 'Largo' });
      await long_.waitFor(long);
      const inside = await page.evaluate(() => {
        const panel = document.querySelector('section.page').getBoundingClientRect();
        const table = document.querySelector('table.apps').getBoundingClientRect();
        return table.left >= panel.left && table.right <= panel.right;
      });
      check(inside, `Desinstalar: un nombre de 10.000 caracteres no ensancha la tabla a ${width} px`);
      check(await long_.locator('td').first().locator('bdi').getAttribute('title') === longName, 'Desinstalar: el nombre largo entero al pasar por encima');
      const size = long_.locator('td').nth(3);
      const lines = await size.evaluate((td) => {
        const range = document.createRange();
        range.selectNodeContents(td);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      });
      check((await size.textContent()) === '19,5 MB' && lines === 1, `Desinstalar: «19,5 MB» en una línea a ${width} px (${lines} líneas)`);
      // The override is shown as a mark and turns nothing around.
      const rev = page.locator('tr.pick', { hasText: 'Reves' });
      check((await rev.locator('td').first().textContent())?.trim() === 'VisorU+202Eexe.fdp', `Desinstalar: el carácter de control se ve en el nombre (${(await rev.locator('td').first().textContent())?.trim()})`);
      check(await rev.locator('td').first().locator('bdi').evaluate((b) => getComputedStyle(b).unicodeBidi === 'isolate' && !b.textContent.includes('\u202E')),
        'Desinstalar: el nombre va aislado');
      await rev.click();
      const detail = page.getByTestId('app-detail');
      await detail.waitFor(long);
      check((await detail.locator('.path').textContent())?.trim() === 'C:\\Program Files\\VisorU+202Eexe.fdp', `Desinstalar: la carpeta muestra el carácter de control (${(await detail.locator('.path').textContent())?.trim()})`);
      await shot(page, 'desinstalar-hostil', width);
      await page.close();
    }
  });

  await scenario('sin permisos de administrador', async () => {
    // The interface of a user who is not root: the service refuses the
    // uninstaller to it, and the relaunch is refused too (pkexec answers no).
    chmodSync(work, 0o711);
    const preview = spawn(join(bin, 'veldrin-preview'), [], {
      env: { ...env, VELDRIN_PKEXEC: '/bin/false' }, uid: 65534, gid: 65534, stdio: ['ignore', 'pipe', 'inherit'],
    });
    try {
      const userAddress = await firstLine(preview, 'veldrin-preview sin permisos');
      for (const width of widths) {
        const page = await openPage(width, userAddress);
        await nav(page, 'Desinstalar').click();
        const notice = page.getByTestId('admin-notice');
        await notice.waitFor(long);
        check(((await notice.textContent()) ?? '').includes('Hace falta ejecutar Veldrin como administrador. Borrar restos del sistema (Archivos de programa, registro) exige permisos de administrador.'),
          `Desinstalar: aviso de administrador a ${width} px`);
        check(await page.locator('table.apps').count() === 0, 'Desinstalar: sin permisos no se muestra la lista');
        await shot(page, 'desinstalar-sin-permisos', width);
        await notice.getByRole('button', { name: 'Reiniciar como administrador' }).click();
        const error = page.getByTestId('uninstall-error');
        await error.waitFor(long);
        check((await error.textContent())?.trim() === 'No se pudo completar la operación. No se concedieron los permisos de administrador.',
          `Desinstalar: un reinicio rechazado lo dice (${(await error.textContent())?.trim()})`);
        check(await notice.isVisible(), 'Desinstalar: el aviso de administrador sigue');
        await page.close();
      }
    } finally {
      preview.kill('SIGTERM');
    }
  });
});

// Page test of Soporte: the server card, tickets, the consent question for
// remote assistance, the management card and failures, against the real
// service talking to a small support server on loopback.
//
//   node support.mjs BUILD_DIR

import { randomUUID } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { check, env, launch, long, nav, openPage, openPageBeforeService, run, scenario, service, shot, widths } from './harness.mjs';

// A name made to look like markup: the page must show it as text.
const markup = '<img src=x onerror=alert(1)>';

// ---- the support server -------------------------------------------------------------------------
// What the service sends: GET /v1/health unsigned; every other request a
// POST signed with the device key, its answer relayed to the page as text.

function makeTicket(number, subject, status, extra = {}) {
  return { id: randomUUID(), number, subject, status, unread: 0, updated: new Date(2026, 2, 5, 9, 5).toISOString(), messages: [], ...extra };
}

const tickets = [
  makeTicket(41, 'El equipo va muy lento', 'answered', {
    unread: 2,
    remote: { state: 'requested', mode_requested: 'control', tech: 'Marta' },
    messages: [
      { id: 'm1', author: 'client', at: Date.UTC(2026, 2, 5, 8, 0), body: 'Desde ayer tarda mucho en arrancar.' },
      { id: 'm2', author: 'staff', at: Date.UTC(2026, 2, 5, 8, 30), body: 'Vamos a echarle un vistazo.\n¿Nos dejas ver tu equipo?' },
      { id: 'm3', author: 'system', at: Date.UTC(2026, 2, 5, 8, 31), body: 'Marta pidió acceso remoto.' },
    ],
  }),
  makeTicket(42, `Impresora ${markup}`, 'open', {
    unread: 1,
    updated: Date.UTC(2026, 2, 6, 10, 0),
    remote: { state: 'requested', mode_requested: 'view', tech: 'Luis' },
    messages: [{ id: 'm1', author: 'client', at: Date.UTC(2026, 2, 6, 10, 0), body: `No imprime ${markup}` }],
  }),
  makeTicket(40, 'Cambio de contraseña', 'closed'),
];
const seen = [];
let nextNumber = 43;

function summary(t) {
  const { messages, ...rest } = t;
  return rest;
}

function send(res, status, doc) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(doc));
}

function answer(path, body) {
  if (path === '/v1/mgmt/poll') return [200, { commands: [] }];
  if (path === '/v1/tickets/list') return [200, { tickets: tickets.map(summary) }];
  if (path === '/v1/tickets/create') {
    const t = makeTicket(nextNumber++, body.subject, 'open', {
      updated: Date.now(),
      messages: [{ id: 'm1', author: 'client', at: Date.now(), body: body.body }],
    });
    tickets.unshift(t);
    return [200, { ticket: t }];
  }
  const m = /^\/v1\/tickets\/([0-9a-f-]{36})\/(get|reply|remote)$/.exec(path);
  const t = m && tickets.find((x) => x.id === m[1]);
  if (!t) return [404, { error: { code: 'not_found', message: 'Ese ticket no existe en el servidor.' } }];
  t.unread = 0;
  if (m[2] === 'reply') {
    if (body.body.includes('demasiado')) return [422, { error: { code: 'too_long', message: 'El servidor no acepta ese mensaje.' } }];
    t.messages.push({ id: `m${t.messages.length + 1}`, author: 'client', at: Date.now(), body: body.body });
    t.status = 'open';
  } else if (m[2] === 'remote') {
    if (!body.allow) {
      t.remote = { state: 'denied' };
      t.messages.push({ id: `m${t.messages.length + 1}`, author: 'system', at: Date.now(), body: 'Rechazaste la petición.' });
      return [200, {}];
    }
    t.remote = { state: 'active', mode_requested: t.remote.mode_requested, tech: t.remote.tech };
    assist.reset(sessionIdToGive());
    return [200, { session_id: assist.session, token: assist.token }];
  }
  return [200, { ticket: t }];
}

// The first consent gets a session id the desktop program refuses, so no
// session may start; later ones get a real one.
let refusedSessionsLeft = 1;
function sessionIdToGive() {
  if (refusedSessionsLeft > 0) {
    refusedSessionsLeft -= 1;
    return 'sesion-de-prueba';
  }
  return randomUUID();
}

// The technician's side of a session: what the agent pushes, and what its
// polls get back (the mode and state headers and queued messages).
const assist = {
  session: '', token: 'token-de-prueba', mode: 'control', state: 'active', reason: null,
  queue: [], frames: 0, said: [], control: [], ended: 0, polls: 0, badToken: 0,
  reset(session) {
    Object.assign(this, { session, mode: 'control', state: 'active', reason: null, queue: [], frames: 0, said: [], control: [], ended: 0, polls: 0 });
  },
  chat(textLine) {
    this.queue.push(Buffer.concat([Buffer.from([0x30]), Buffer.from(textLine, 'utf8')]));
  },
};

function records(messages) {
  return Buffer.concat(messages.flatMap((m) => {
    const n = Buffer.alloc(4);
    n.writeUInt32BE(m.length);
    return [n, m];
  }));
}

function answerAssist(req, res, op, raw) {
  if (req.headers['x-vd-assist'] !== assist.token) {
    assist.badToken += 1;
    res.writeHead(403);
    return res.end();
  }
  if (op === 'push') {
    if (raw[0] === 0x01) assist.frames += 1;
    else if (raw[0] === 0x31) assist.said.push(raw.subarray(1).toString('utf8'));
    res.writeHead(200);
    return res.end();
  }
  if (op === 'control' || op === 'end') {
    if (op === 'control') assist.control.push(JSON.parse(raw.toString('utf8')).control);
    else assist.ended += 1;
    return send(res, 200, {});
  }
  // A poll: held a little while nothing is waiting, as a server holds it.
  assist.polls += 1;
  const reply = () => {
    const headers = { 'x-vd-mode': assist.mode, 'x-vd-state': assist.state };
    if (assist.reason) headers['x-vd-reason'] = assist.reason;
    res.writeHead(200, headers);
    res.end(records(assist.queue.splice(0)));
  };
  if (assist.queue.length > 0 || assist.state !== 'active') reply();
  else setTimeout(reply, 200);
}

const peer = createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const path = req.url ?? '';
    const raw = Buffer.concat(chunks);
    if (req.method === 'GET' && path === '/v1/health') return send(res, 200, { ok: true });
    const a = /^\/v1\/assist\/([0-9a-f-]{36})\/(poll|push|control|end)(\?wait=20&st=active)?$/.exec(path);
    if (a && req.method === 'POST' && a[1] === assist.session && (a[2] === 'poll') === (a[3] !== undefined)) {
      return answerAssist(req, res, a[2], raw);
    }
    const signed = ['x-vd-timestamp', 'x-vd-nonce', 'x-vd-signature'].every((h) => (req.headers[h] ?? '') !== '');
    if (req.method !== 'POST' || !signed) return send(res, 401, { error: { code: 'unsigned', message: 'Petición sin firmar.' } });
    let body;
    try {
      body = JSON.parse(raw.toString('utf8'));
    } catch {
      return send(res, 400, { error: { code: 'bad_json', message: 'Cuerpo no válido.' } });
    }
    seen.push({ path, body });
    const [status, doc] = answer(path, body);
    send(res, status, doc);
  });
});

function listen(port = 0) {
  return new Promise((resolve) => peer.listen(port, '127.0.0.1', () => resolve(peer.address().port)));
}
function stopPeer() {
  return new Promise((resolve) => {
    peer.close(() => resolve());
    peer.closeAllConnections();
  });
}
// A port nothing listens on: taken, then given back.
async function freePort() {
  const s = createServer();
  await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
  const { port } = s.address();
  await new Promise((resolve) => s.close(resolve));
  return port;
}

const seenOn = (suffix) => seen.filter((r) => r.path.endsWith(suffix));

// Waits for a condition of this process (a request that reached a peer); the limit only bounds a hang.
async function until(condition, what) {
  const end = Date.now() + long.timeout;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`sin ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// ---- helpers ------------------------------------------------------------------------------------

async function shots(page, name) {
  for (const width of widths) {
    await page.setViewportSize({ width, height: 800 });
    await shot(page, name, width);
  }
  await page.setViewportSize({ width: widths[0], height: 800 });
}

async function openSupport() {
  const page = await openPage(widths[0]);
  await nav(page, 'Soporte').click();
  await page.getByRole('heading', { name: 'Soporte', level: 1 }).waitFor(long);
  return page;
}

const card = (page) => page.getByTestId('server-card');
const cardTitle = (page) => page.getByTestId('server-title');
const text = async (locator) => ((await locator.textContent()) ?? '').replace(/\s+/g, ' ').trim();

// Whether the page's tables stay inside their panel: a name too long for its column must not widen it.
const tablesInside = (page) => page.evaluate(() => {
  const panel = document.querySelector('section.page').getBoundingClientRect();
  return [...document.querySelectorAll('section.page table')].every((t) => {
    const r = t.getBoundingClientRect();
    return r.left >= panel.left && r.right <= panel.right;
  });
});

// Whether the remote-assistance banner leaves the sidebar and the page column
// uncovered (the page inside the column may be scrolled), and the frame still fits the window.
const bannerClear = (page) => page.evaluate(() => {
  const banner = document.querySelector('[data-testid=remote-banner]').getBoundingClientRect();
  const boxes = ['nav', 'main'].map((sel) => document.querySelector(sel).getBoundingClientRect());
  const clear = boxes.every((b) => b.top >= banner.bottom && b.bottom <= window.innerHeight);
  return { clear, banner: banner.bottom, boxes: boxes.map((b) => [b.top, b.bottom]) };
});

async function saveAddress(page, url) {
  await card(page).getByRole('button', { name: 'Dirección' }).click();
  await page.locator('#srv-url').fill(url);
  await card(page).getByRole('button', { name: 'Guardar y comprobar' }).click();
}

// An X server for the preview, whose remote sessions capture its screen.
function startXvfb() {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '800x600x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'inherit', 'pipe'] });
  process.on('exit', () => x.kill('SIGTERM'));
  return new Promise((resolve, reject) => {
    let out = '';
    x.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(`:${out.trim()}`);
    });
    x.once('exit', (code) => reject(new Error(`Xvfb terminó (${code})`)));
  });
}

await run(async () => {
  env.DISPLAY = await startXvfb();
  delete env.WAYLAND_DISPLAY;
  const port = await listen();
  const address = `http://127.0.0.1:${port}`;
  // No VELDRIN_SERVER: the address is the card's to change.
  delete env.VELDRIN_SERVER;
  await launch();

  await scenario('servidor sin configurar', async () => {
    const page = await openSupport();
    await cardTitle(page).filter({ hasText: 'Servidor sin configurar' }).waitFor(long);
    check((await card(page).getAttribute('class'))?.includes('muted'), 'tarjeta: sin configurar en gris');
    check((await text(card(page))).includes('Origen de la dirección: sin configurar.'), 'tarjeta: origen sin configurar');
    const error = page.getByTestId('support-error');
    await error.waitFor(long);
    check((await text(error)).startsWith('No hay ningún servidor configurado en este equipo.'), `tickets: sin servidor (${await text(error)})`);
    check(await page.getByTestId('support-badge').count() === 0, 'sin servidor no hay insignia en Soporte');
    const table = await text(page.getByTestId('tickets'));
    check(!table.includes('Cargando') && table.includes('No se pudo cargar la lista de tickets.'), `tickets: sin servidor la tabla no sigue cargando (${table})`);
    await shots(page, 'soporte-sin-servidor');

    // A refused address keeps the editor open with the typed text.
    await saveAddress(page, 'ftp://soporte.example');
    const editError = page.getByTestId('server-edit-error');
    await editError.waitFor(long);
    check(await text(editError) === 'la dirección del servidor debe empezar por https://', `tarjeta: dirección rechazada (${await text(editError)})`);
    check(await page.locator('#srv-url').inputValue() === 'ftp://soporte.example', 'tarjeta: el editor conserva lo escrito');
    await shots(page, 'soporte-direccion-rechazada');
    await card(page).getByRole('button', { name: 'Cancelar' }).click();
    await page.close();
  });

  await scenario('servidor sin conexión', async () => {
    const page = await openSupport();
    const closed = `http://127.0.0.1:${await freePort()}`;
    await saveAddress(page, `  ${closed}  `);
    await cardTitle(page).filter({ hasText: 'Sin conexión con el servidor' }).waitFor(long);
    check((await card(page).getAttribute('class'))?.includes('danger'), 'tarjeta: sin conexión en rojo');
    const message = await text(page.getByTestId('server-message'));
    check(message.startsWith(`No hay ningún servidor de Veldrin escuchando en ${closed}.`), `tarjeta: texto del servicio (${message})`);
    check((await text(card(page))).includes('Origen de la dirección: archivo server.json.'), 'tarjeta: origen archivo');
    await shots(page, 'soporte-servidor-caido');
    await page.close();
  });

  await scenario('servidor conectado', async () => {
    const page = await openSupport();
    await saveAddress(page, address);
    await cardTitle(page).filter({ hasText: 'Servidor conectado' }).waitFor(long);
    const top = await text(card(page).getByRole('status'));
    check(top.includes(address) && /\d+ ms/.test(top) && /comprobado a las \d{1,2}:\d{2}/.test(top), `tarjeta: dirección, latencia y hora (${top})`);
    const file = join(env.VELDRIN_DATA_DIR, 'server.json');
    check(existsSync(file) && readFileSync(file, 'utf8').includes(`127.0.0.1:${port}`), 'tarjeta: la dirección se guarda en server.json');
    // The stored address is offered for editing.
    await card(page).getByRole('button', { name: 'Dirección' }).click();
    check(await page.locator('#srv-url').inputValue() === address, 'tarjeta: el editor trae la dirección guardada');
    await card(page).getByRole('button', { name: 'Cancelar' }).click();
    // Leaving and coming back shows the last status at once, while a new check runs.
    await nav(page, 'Centro').click();
    await nav(page, 'Soporte').click();
    await cardTitle(page).waitFor(long);
    check(await text(cardTitle(page)) === 'Servidor conectado', 'tarjeta: el último estado sigue a la vista');
    // The list loads from the new server on the next action.
    await page.getByRole('button', { name: 'Actualizar' }).click();
    await page.locator('tr.pick').first().waitFor(long);
    await page.close();
  });

  await scenario('lista de tickets', async () => {
    const page = await openSupport();
    // Counted on the interface's first tick: 2 + 1 unread, 2 pending requests.
    const badge = page.getByTestId('support-badge');
    await badge.waitFor(long);
    check(await text(badge) === '5', `insignia de Soporte (${await text(badge)})`);
    // With the sidebar collapsed the count gives way to a mark on the icon.
    await page.setViewportSize({ width: 999, height: 800 });
    const mark = await badge.boundingBox();
    const item = await nav(page, 'Soporte').boundingBox();
    check(mark !== null && mark.width > 0 && mark.height > 0 && item !== null && mark.x >= item.x && mark.x + mark.width <= item.x + item.width &&
      mark.y >= item.y && mark.y + mark.height <= item.y + item.height, `insignia de Soporte a 999 px: una marca sobre el icono (${JSON.stringify(mark)})`);
    await page.setViewportSize({ width: widths[0], height: 800 });
    const rows = page.locator('tr.pick');
    await rows.nth(2).waitFor(long);
    const first = await text(rows.nth(0));
    check(first.includes('#41') && first.includes('2 nuevos') && first.includes('Pide acceso a tu equipo') &&
      first.includes('Respondido') && first.includes('5/3/26, 9:05'), `tickets: primera fila (${first})`);
    const second = await text(rows.nth(1));
    check(second.includes(`Impresora ${markup}`) && second.includes('1 nuevo') && second.includes('Esperando respuesta'), `tickets: segunda fila (${second})`);
    check((await text(rows.nth(2))).includes('Cerrado'), 'tickets: cerrado');
    check(await page.locator('img[src=x]').count() === 0, 'tickets: un asunto con marcas se muestra como texto');
    await page.getByTestId('manage-card').getByRole('switch').first().waitFor(long);
    await shots(page, 'soporte-lista');
    await page.close();
  });

  await scenario('abierta antes de saber del servicio', async () => {
    // The page's own refresh would load the list in the end: with the
    // page's clock stopped, only the first load can.
    const { page, release } = await openPageBeforeService(widths[0], (p) => p.clock.install());
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await nav(page, 'Soporte').click();
    await page.getByRole('heading', { name: 'Soporte', level: 1 }).waitFor(long);
    release();
    await page.locator('tr.pick').first().waitFor(long);
    check(await page.locator('tr.pick').count() > 0, 'Soporte: la lista se carga cuando el servicio responde');
    await page.close();
  });

  await scenario('nuevo ticket y respuestas', async () => {
    const page = await openSupport();
    await page.getByRole('button', { name: 'Nuevo ticket' }).click();
    await page.getByRole('heading', { name: 'Nuevo ticket' }).waitFor(long);
    const sendButton = page.getByRole('button', { name: 'Enviar' });
    await page.getByLabel('Asunto').fill('  ab ');
    await page.getByLabel('Cuéntanos qué pasa').fill('Sale un aviso al arrancar.');
    check(await sendButton.isDisabled(), 'nuevo: dos caracteres no bastan');
    await page.getByLabel('Asunto').fill('Aviso al arrancar');
    check(await sendButton.isEnabled(), 'nuevo: asunto y texto habilitan Enviar');
    await shots(page, 'soporte-nuevo');
    await sendButton.click();
    await page.getByTestId('ticket-title').filter({ hasText: '#43 · Aviso al arrancar' }).waitFor(long);
    const created = seenOn('/create').at(-1)?.body;
    check(created?.subject === 'Aviso al arrancar' && created?.body === 'Sale un aviso al arrancar.', 'nuevo: el servidor recibe asunto y texto');

    const reply = page.getByLabel('Responder');
    await reply.fill('   ');
    check(await page.getByRole('button', { name: 'Enviar' }).isDisabled(), 'respuesta: solo espacios no se envía');
    await reply.fill('Adjunto lo que pone:\nerror 0x80070005');
    await page.getByRole('button', { name: 'Enviar' }).click();
    await page.getByTestId('thread').getByText('error 0x80070005').waitFor(long);
    check(seenOn('/reply').at(-1)?.body.body === 'Adjunto lo que pone:\nerror 0x80070005', 'respuesta: el servidor la recibe tal cual');
    check(await reply.inputValue() === '', 'respuesta: el campo se vacía');
    // The open ticket follows the server on its own while no reply is being typed.
    tickets.find((t) => t.number === 43).messages.push({ id: 'staff-1', author: 'staff', at: Date.now(), body: 'Gracias, lo miramos hoy.' });
    await page.getByTestId('thread').locator('.msg.staff', { hasText: 'Gracias, lo miramos hoy.' }).waitFor(long);

    // The server's refusal shows as it came.
    await reply.fill('un texto demasiado largo');
    await page.getByRole('button', { name: 'Enviar' }).click();
    const error = page.getByTestId('support-error');
    await error.waitFor(long);
    check(await text(error) === 'El servidor no acepta ese mensaje.', `respuesta: error del servidor (${await text(error)})`);
    check(await reply.inputValue() === 'un texto demasiado largo', 'respuesta: lo escrito se conserva tras el error');
    await shots(page, 'soporte-ticket-error');
    await page.getByRole('button', { name: 'Volver' }).click();
    await page.getByRole('button', { name: 'Nuevo ticket' }).waitFor(long);
    check(await page.getByTestId('support-error').count() === 0, 'volver limpia el error');
    await page.close();
  });

  await scenario('petición de acceso remoto', async () => {
    const page = await openSupport();
    await page.locator('tr.pick', { hasText: '#41' }).click();
    const ask = page.getByRole('alertdialog', { name: 'Petición de acceso remoto' });
    await ask.waitFor(long);
    check((await text(ask)).startsWith('Marta pide permiso para ver y controlar tu equipo.'), 'consentimiento: pregunta de control');
    const labels = await ask.getByRole('button').allTextContents();
    check(JSON.stringify(labels.map((l) => l.trim())) === JSON.stringify(['Permitir ver y controlar', 'Permitir solo ver', 'Rechazar']), `consentimiento: botones de control (${labels})`);
    check(seenOn('/remote').length === 0, 'consentimiento: nada se envía antes de responder');
    const thread = await text(page.getByTestId('thread'));
    check(thread.includes('Tú ·') && thread.includes('Soporte ·') && thread.includes('Aviso ·'), 'hilo: autores');
    await shots(page, 'soporte-peticion-control');

    await ask.getByRole('button', { name: 'Permitir ver y controlar' }).click();
    const error = page.getByTestId('support-error');
    await error.waitFor(long);
    const sent = seenOn('/remote').at(-1)?.body;
    check(sent?.allow === true && sent?.control === true, 'consentimiento: el servidor recibe permitir y controlar');
    // The answer went to the server; the session the desktop program refused shows its text.
    check(await text(error) === 'sesión remota no válida', `consentimiento: fallo del inicio (${await text(error)})`);
    check(await page.getByTestId('remote-banner').count() === 0, 'consentimiento: sin sesión no hay banda roja');
    await shots(page, 'soporte-inicio-fallido');

    await page.getByRole('button', { name: 'Volver' }).click();
    await page.locator('tr.pick', { hasText: '#42' }).click();
    await ask.waitFor(long);
    check((await text(ask)).startsWith('Luis pide permiso para ver tu equipo.'), 'consentimiento: pregunta de ver');
    const viewLabels = (await ask.getByRole('button').allTextContents()).map((l) => l.trim());
    check(JSON.stringify(viewLabels) === JSON.stringify(['Permitir ver', 'Rechazar']), `consentimiento: botones de ver (${viewLabels})`);
    check(await page.getByTestId('thread').getByText(`No imprime ${markup}`).count() === 1 && await page.locator('img[src=x]').count() === 0,
      'hilo: un mensaje con marcas se muestra como texto');
    await ask.getByRole('button', { name: 'Rechazar' }).click();
    await ask.waitFor({ state: 'detached', ...long });
    const denied = seenOn('/remote').at(-1)?.body;
    check(denied?.allow === false && denied?.control === false, 'consentimiento: rechazar envía allow y control falsos');
    check(await page.getByTestId('support-error').count() === 0, 'consentimiento: rechazar no inicia nada');
    await page.getByTestId('thread').getByText('Rechazaste la petición.').waitFor(long);
    await shots(page, 'soporte-rechazada');
    await page.close();
  });

  // The session runs in the desktop program's real agent: it shares the
  // preview's X screen with the technician's side of the peer above.
  await scenario('sesión remota', async () => {
    const ticket = tickets.find((t) => t.number === 41);
    ticket.remote = { state: 'requested', mode_requested: 'control', tech: 'Marta' };
    const page = await openSupport();
    const starts = [];
    page.on('request', (r) => {
      if (!r.url().endsWith('/invoke')) return;
      const call = JSON.parse(r.postData() ?? '{}');
      if (call.cmd === 'remote_start') starts.push(call.args);
    });

    await page.locator('tr.pick', { hasText: '#41' }).click();
    const ask = page.getByRole('alertdialog', { name: 'Petición de acceso remoto' });
    await ask.getByRole('button', { name: 'Permitir ver y controlar' }).click();
    const banner = page.getByTestId('remote-banner');
    await banner.waitFor(long);
    const start = starts[0];
    check(start?.server === address && start?.sessionId === assist.session && start?.token === assist.token,
      `sesión: remote_start con la dirección, la sesión y el token (${JSON.stringify(start)})`);
    await until(() => assist.frames > 0, 'imágenes de la pantalla');
    check(assist.badToken === 0, 'sesión: cada petición lleva el token');
    await banner.getByText('El técnico puede ver y controlar tu equipo.').waitFor(long);
    check(await text(banner) === 'Sesión remota activa. El técnico puede ver y controlar tu equipo. Quitar control Terminar', `sesión: banda de control (${await text(banner)})`);
    const box = await banner.boundingBox();
    check(box !== null && box.y === 0 && box.width === widths[0], 'sesión: la banda cruza la ventana arriba');
    for (const width of widths) {
      await page.setViewportSize({ width, height: 800 });
      const clear = await bannerClear(page);
      check(clear.clear, `sesión: la banda no tapa la barra ni la página a ${width} px (${JSON.stringify(clear)})`);
    }
    await page.setViewportSize({ width: widths[0], height: 800 });
    await ask.waitFor({ state: 'detached', ...long });

    assist.chat('Hola, soy Marta. Voy a mirar el arranque.');
    const chat = page.getByTestId('chat');
    await chat.getByText('Hola, soy Marta.', { exact: false }).waitFor(long);
    await chat.getByPlaceholder('Escribe al técnico…').fill(`  Gracias ${markup}  `);
    await chat.getByPlaceholder('Escribe al técnico…').press('Enter');
    await chat.locator('.line.me').waitFor(long);
    check(await text(chat.locator('.line.me')) === `Gracias ${markup}` && await page.locator('img[src=x]').count() === 0, 'sesión: la línea propia se muestra como texto');
    await page.waitForFunction(() => document.querySelector('[data-testid=chat] input')?.value === '', null, long);
    await until(() => assist.said.length > 0, 'la línea del usuario en el servidor');
    check(assist.said.at(-1) === `Gracias ${markup}`, `sesión: el técnico recibe el texto recortado (${assist.said.at(-1)})`);
    await shots(page, 'soporte-sesion-control');

    await banner.getByRole('button', { name: 'Quitar control' }).click();
    await banner.getByText('El técnico puede ver tu pantalla.').waitFor(long);
    await until(() => assist.control.length > 0, 'la retirada del control en el servidor');
    check(assist.control.at(-1) === false, 'sesión: quitar control envía control false');
    check(await banner.getByRole('button', { name: 'Quitar control' }).count() === 0, 'sesión: en modo ver no se ofrece quitar control');
    await shots(page, 'soporte-sesion-ver');

    await banner.getByRole('button', { name: 'Terminar' }).click();
    await banner.waitFor({ state: 'detached', ...long });
    check(await page.evaluate(() => document.querySelector('nav').getBoundingClientRect().top) === 24, 'sesión: sin la banda la aplicación vuelve arriba');
    await until(() => assist.ended === 1, 'el final en el servidor');
    check(await page.getByTestId('remote-ended').count() === 0 && await page.getByTestId('chat').count() === 0, 'sesión: tras terminar no queda aviso ni chat');

    // A new consent, a new session; the technician ends it.
    ticket.remote = { state: 'requested', mode_requested: 'view', tech: 'Marta' };
    await page.getByRole('button', { name: 'Volver' }).click();
    await page.locator('tr.pick', { hasText: '#41' }).click();
    await ask.getByRole('button', { name: 'Permitir ver', exact: true }).click();
    // The server's mode says control; the user allowed only viewing, and that holds.
    await banner.getByText('El técnico puede ver tu pantalla.').waitFor(long);
    check(starts.length === 2 && starts[1].sessionId === assist.session, 'sesión: la segunda sesión empieza con su propio identificador');
    Object.assign(assist, { state: 'ended', reason: 'ended_by_tech' });
    await banner.waitFor({ state: 'detached', ...long });
    const ended = page.getByTestId('remote-ended');
    await ended.waitFor(long);
    check(await text(ended) === 'El técnico terminó la sesión.', 'sesión: aviso del final');
    await shots(page, 'soporte-sesion-terminada');
    // It shows in whichever ticket is open.
    await page.getByRole('button', { name: 'Volver' }).click();
    await page.locator('tr.pick', { hasText: '#40' }).click();
    await page.getByTestId('ticket-title').filter({ hasText: '#40' }).waitFor(long);
    check(await page.getByTestId('remote-ended').count() === 1, 'sesión: el aviso sale en otro ticket');
    await page.close();
  });

  await scenario('gestión remota y mantenimiento', async () => {
    const page = await openSupport();
    const manage = page.getByTestId('manage-card');
    const remoteSwitch = manage.getByRole('switch', { name: 'Permitir la gestión remota' });
    const autoSwitch = manage.getByRole('switch', { name: 'Mantenimiento automático' });
    await remoteSwitch.waitFor(long);
    check(await remoteSwitch.getAttribute('aria-checked') === 'false', 'gestión: apagada al principio');
    const polls = seenOn('/mgmt/poll').length;
    await remoteSwitch.click();
    await manage.locator('[role=switch][aria-label="Permitir la gestión remota"][aria-checked=true]').waitFor(long);
    check(await remoteSwitch.getAttribute('aria-checked') === 'true', 'gestión: el interruptor se enciende');
    check(seenOn('/mgmt/poll').length > polls && seenOn('/mgmt/poll').at(-1)?.body !== undefined, 'gestión: el servidor se entera del cambio');

    // With automatic maintenance off a new interval is only kept.
    const wasAuto = await autoSwitch.getAttribute('aria-checked');
    if (wasAuto === 'true') {
      await autoSwitch.click();
      await manage.locator('[role=switch][aria-label="Mantenimiento automático"][aria-checked=false]').waitFor(long);
    }
    await manage.getByRole('combobox', { name: 'Cada cuántos días' }).click();
    await page.getByRole('option', { name: '3 días' }).click();
    check(await manage.getByTestId('next-run').count() === 0, 'gestión: sin mantenimiento automático no hay próxima ejecución');
    await autoSwitch.click();
    await manage.getByTestId('next-run').waitFor(long);
    check(await autoSwitch.getAttribute('aria-checked') === 'true', 'gestión: mantenimiento automático encendido');
    check((await text(manage.getByRole('combobox', { name: 'Cada cuántos días' }))).includes('3 días'), 'gestión: el intervalo elegido se envía con el interruptor');
    const stored = JSON.parse(readFileSync(join(env.VELDRIN_DATA_DIR, 'management.json'), 'utf8'));
    check(JSON.stringify(stored).includes('"auto_days":3'), 'gestión: el servicio guarda el intervalo');
    await manage.scrollIntoViewIfNeeded();
    await shots(page, 'soporte-gestion');

    await manage.getByRole('button', { name: 'Ejecutar el mantenimiento ahora' }).click();
    const log = manage.getByTestId('manage-log');
    await log.getByText('Mantenimiento automático').first().waitFor(long);
    check((await text(log.locator('li').first())).startsWith('Hecho Mantenimiento automático ·'), `gestión: lo último que se ha hecho (${await text(log.locator('li').first())})`);
    await log.scrollIntoViewIfNeeded();
    await shots(page, 'soporte-gestion-hecho');
    await page.close();
  });

  // What a server may send that the page must survive: a subject of 10,000
  // characters without a space, two tickets with one id, a ticket without an
  // id, a technician whose name reverses the text after it, and messages
  // that repeat an id or have none.
  await scenario('nombres y ids hostiles', async () => {
    const longSubject = `Informe${'x'.repeat(10000)}`;
    const twin = randomUUID();
    const hostile = [
      makeTicket(90, longSubject, 'open'),
      { ...makeTicket(91, 'Gemelo A', 'open'), id: twin },
      { ...makeTicket(92, 'Gemelo B', 'answered'), id: twin },
      (({ id, ...rest }) => rest)(makeTicket(93, 'Sin identificador', 'open')),
      makeTicket(94, 'Acceso con nombre raro', 'open', {
        remote: { state: 'requested', mode_requested: 'view', tech: 'Marta\u202e (solo ver)' },
        messages: [
          { id: 'm1', author: 'staff', at: Date.UTC(2026, 2, 7, 9, 0), body: 'Primero' },
          { id: 'm1', author: 'client', at: Date.UTC(2026, 2, 7, 9, 5), body: 'Segundo, con el mismo id' },
          { author: 'staff', at: Date.UTC(2026, 2, 7, 9, 10), body: 'Tercero, sin id' },
        ],
      }),
    ];
    const kept = tickets.length;
    tickets.push(...hostile);
    try {
      const page = await openSupport();
      const rows = page.locator('tr.pick');
      await rows.nth(kept + hostile.length - 1).waitFor(long);
      check(await rows.count() === kept + hostile.length, `hostil: cada ticket tiene su fila (${await rows.count()})`);
      for (const number of [91, 92, 93]) check(await rows.filter({ hasText: `#${number}` }).count() === 1, `hostil: la fila #${number} se ve`);
      const cut = page.locator('tr.pick', { hasText: '#90' }).locator('bdi');
      check(await cut.getAttribute('title') === longSubject, 'hostil: el asunto largo entero al pasar por encima');
      const cell = await cut.boundingBox();
      check(cell !== null && cell.height < 60, `hostil: el asunto largo se corta en su columna (${cell?.height} px de alto)`);
      for (const width of widths) {
        await page.setViewportSize({ width, height: 800 });
        check(await tablesInside(page), `hostil: la tabla de tickets cabe en su panel a ${width} px`);
        await shot(page, 'soporte-hostil', width);
      }
      await page.setViewportSize({ width: widths[0], height: 800 });

      // The technician's name is isolated: its override shows as a mark and reverses nothing after it.
      await page.locator('tr.pick', { hasText: '#94' }).click();
      const ask = page.getByRole('alertdialog', { name: 'Petición de acceso remoto' });
      await ask.waitFor(long);
      const question = ask.locator('strong').first();
      check(await text(question) === 'MartaU+202E (solo ver) pide permiso para ver tu equipo.', `hostil: la pregunta muestra el carácter de control (${await text(question)})`);
      check(await question.evaluate((q) => {
        const name = q.querySelector('bdi');
        return name !== null && getComputedStyle(name).unicodeBidi === 'isolate' && !name.textContent.includes('\u202e');
      }), 'hostil: el nombre del técnico va aislado y sin el carácter de control');
      const thread = page.getByTestId('thread');
      await thread.getByText('Tercero, sin id').waitFor(long);
      check(await thread.locator('.msg').count() === 3, 'hostil: los mensajes con ids repetidos o sin id se ven todos');
      await shots(page, 'soporte-hostil-ticket');
      await page.close();
    } finally {
      tickets.splice(kept);
    }
  });

  await scenario('el servidor se cae', async () => {
    const page = await openSupport();
    await page.locator('tr.pick').first().waitFor(long);
    await stopPeer();
    await page.getByRole('button', { name: 'Actualizar' }).click();
    const error = page.getByTestId('support-error');
    await error.waitFor(long);
    check((await text(error)).startsWith(`No hay ningún servidor de Veldrin escuchando en ${address}.`), `caída: texto del error (${await text(error)})`);
    check(await page.locator('tr.pick').count() === 3 + 1, 'caída: la lista anterior sigue a la vista');
    await card(page).getByRole('button', { name: 'Comprobar' }).click();
    await cardTitle(page).filter({ hasText: 'Sin conexión con el servidor' }).waitFor(long);
    await shots(page, 'soporte-caida');
    await listen(port);
    await card(page).getByRole('button', { name: 'Comprobar' }).click();
    await cardTitle(page).filter({ hasText: 'Servidor conectado' }).waitFor(long);
    await page.close();
  });

  await scenario('el servicio se detiene', async () => {
    const page = await openSupport();
    await page.locator('tr.pick').first().waitFor(long);
    const stopped = new Promise((resolve) => service.once('exit', resolve));
    service.kill('SIGINT');
    await stopped;
    await page.getByTestId('support-offline').waitFor(long);
    check(await page.getByTestId('server-card').count() === 0 && await page.getByTestId('tickets').count() === 0,
      'servicio detenido: solo el aviso');
    await shots(page, 'soporte-sin-servicio');
    await page.close();
  });

  await stopPeer();
});

// What every page test shares: the real service in console mode on a private
// socket and data folder over a generated installation (VELDRIN_DRIVES),
// veldrin-preview on loopback, and Debian's chromium driven by
// playwright-core. Screenshots go to BUILD/screenshots.
//
//   node <page test>.mjs BUILD_DIR

import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const build = process.argv[2];
if (!build) throw new Error('uso: node <prueba>.mjs BUILD_DIR');
export const bin = join(build, 'bin');
export const shots = join(build, 'screenshots');
mkdirSync(shots, { recursive: true });
export const widths = [1280, 1100, 999];
// Bounds a hang only; every wait is on a state of the page.
export const long = { timeout: 60000 };

function browserPath() {
  if (process.env.VD_CHROMIUM) return process.env.VD_CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

export const work = mkdtempSync(join(tmpdir(), 'vd-pages-'));
// Drive C of the generated installation.
export const drive = join(work, 'c');
export const env = {
  ...process.env,
  VELDRIN_ENDPOINT: join(work, 'veldrin.sock'),
  VELDRIN_DATA_DIR: join(work, 'data'),
  VELDRIN_DRIVES: `C=${drive}`,
  NO_COLOR: '1',
};
for (const name of ['NOTIFY_SOCKET', 'SystemDrive', 'SystemRoot']) delete env[name];
mkdirSync(env.VELDRIN_DATA_DIR);
mkdirSync(drive);

export function writeAged(path, size, ageSecs) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, Buffer.alloc(size, 120));
  const t = Date.now() / 1000 - ageSecs;
  utimesSync(path, t, t);
}

const children = [];
export function start(program, args, extraEnv = {}) {
  const child = spawn(join(bin, program), args, { env: { ...env, ...extraEnv }, stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  return child;
}

// The first line a program prints, bounded so a broken start cannot hang the test.
export function firstLine(child, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what}: sin respuesta`)), 60000);
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line);
    });
    child.once('exit', (code) => reject(new Error(`${what} terminó (${code})`)));
  });
}

export const failures = [];
export function check(ok, text) {
  if (!ok) failures.push(text);
  console.log(`${ok ? 'ok  ' : 'FALLO'} ${text}`);
}

// Runs one scenario; its failure is recorded and the next one still runs.
export async function scenario(name, body) {
  try {
    await body();
  } catch (e) {
    check(false, `${name}: ${e.message ?? e}`);
  }
}

// veldrin-preview prints a private page (file://) that sends the browser to
// /login with a one-time code; the answer is the page's address with its
// token. Each printed page is exchanged once and its address kept, so a test
// may open it at every width.
const exchanged = new Map();
export async function pageAddress(printed) {
  if (!printed.startsWith('file://')) return printed;
  if (!exchanged.has(printed)) {
    const html = readFileSync(fileURLToPath(printed), 'utf8');
    const login = /url=([^"]+)"/.exec(html)?.[1];
    if (!login) throw new Error(`sin dirección de entrada en ${printed}`);
    const answer = await fetch(login, { redirect: 'manual' });
    const to = answer.headers.get('location');
    if (answer.status !== 303 || !to) throw new Error(`la entrada respondió ${answer.status}`);
    exchanged.set(printed, new URL(to, login).href);
  }
  return exchanged.get(printed);
}

export let browser;
export let address;
export let service;
export const violations = [];

// Starts the service and the preview (the service's settings may be added) and the browser.
export async function launch(serviceEnv = {}) {
  service = start('veldrin-service', ['--console'], serviceEnv);
  service.stdout.resume();
  const preview = start('veldrin-preview', []);
  address = await pageAddress(await firstLine(preview, 'veldrin-preview'));
  browser = await chromium.launch({ executablePath: browserPath(), args: ['--disable-gpu', '--no-first-run'] });
  return address;
}

export async function openPage(width, url = address, beforeLoad = async () => {}) {
  const page = await browser.newPage({ viewport: { width, height: 800 } });
  page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) violations.push(m.text()); });
  page.on('pageerror', (e) => failures.push(`error en la página: ${e.message}`));
  page.on('dialog', (d) => { failures.push(`diálogo inesperado: ${d.message()}`); void d.dismiss(); });
  await beforeLoad(page);
  await page.goto(await pageAddress(url));
  await page.locator('[data-testid=curtain].out').waitFor({ state: 'attached', ...long });
  return page;
}
// Opens the interface with every service status answer held until release():
// on a busy machine a page can be opened before the shell's first status.
export async function openPageBeforeService(width, beforeLoad = async () => {}) {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const page = await openPage(width, address, async (p) => {
    await p.route('**/invoke', async (route) => {
      if (JSON.parse(route.request().postData() ?? '{}').cmd === 'service_status') await held;
      await route.continue();
    });
    await beforeLoad(p);
  });
  return { page, release };
}
export const nav = (page, label) => page.locator('nav').getByRole('button', { name: label, exact: true });
export const shot = (page, name, width) => page.screenshot({ path: join(shots, `${name}-${width}.png`), animations: 'disabled' });

// Runs the test's body between launch and tear-down and exits with its verdict.
export async function run(body) {
  try {
    await body();
  } catch (e) {
    failures.push(String(e));
    console.log(`FALLO ${e}`);
  } finally {
    await browser?.close();
    for (const c of children) c.kill('SIGTERM');
    rmSync(work, { recursive: true, force: true });
  }
  process.exit(failures.length === 0 ? 0 : 1);
}

// Page tests: the real service in console mode on a private socket and data
// folder, veldrin-preview on loopback, and Debian's chromium driven by
// playwright-core. Screenshots go to BUILD/screenshots.
//
//   node pages.mjs BUILD_DIR

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

const build = process.argv[2];
if (!build) throw new Error('uso: node pages.mjs BUILD_DIR');
const bin = join(build, 'bin');
const shots = join(build, 'screenshots');
mkdirSync(shots, { recursive: true });

function browserPath() {
  if (process.env.VD_CHROMIUM) return process.env.VD_CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

const work = mkdtempSync(join(tmpdir(), 'vd-pages-'));
const env = { ...process.env, VELDRIN_ENDPOINT: join(work, 'veldrin.sock'), VELDRIN_DATA_DIR: join(work, 'data') };
mkdirSync(env.VELDRIN_DATA_DIR);
const children = [];
function start(program, args) {
  const child = spawn(join(bin, program), args, { env, stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  return child;
}

// The first line a program prints, bounded so a broken start cannot hang the test.
function firstLine(child, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what}: sin respuesta`)), 60000);
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line);
    });
    child.once('exit', (code) => reject(new Error(`${what} terminó (${code})`)));
  });
}

const failures = [];
function check(ok, text) {
  if (!ok) failures.push(text);
  console.log(`${ok ? 'ok  ' : 'FALLO'} ${text}`);
}

let browser;
try {
  const service = start('veldrin-service', ['--console']);
  service.stdout.resume();
  const preview = start('veldrin-preview', []);
  const address = await firstLine(preview, 'veldrin-preview');
  const url = new URL(address);
  check(url.hostname === '127.0.0.1' && /^[0-9a-f]{48}$/.test(url.searchParams.get('token') ?? ''), 'dirección de la página con su token');

  // The bridge refuses a request without the token and runs nothing.
  const refused = await fetch(new URL('/invoke', url), { method: 'POST', body: '{"cmd":"quit_app"}' });
  check(refused.status === 403, 'el puente sin token responde 403');

  browser = await chromium.launch({ executablePath: browserPath(), args: ['--disable-gpu', '--no-first-run'] });
  for (const width of [1280, 1100, 999]) {
    const page = await browser.newPage({ viewport: { width, height: 800 } });
    const violations = [];
    page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) violations.push(m.text()); });
    await page.goto(address);
    // The service answers through the bridge: its version reaches the page.
    await page.getByText(/Servicio \d+\.\d+\.\d+/).waitFor({ timeout: 60000 });
    await page.screenshot({ path: join(shots, `inicio-${width}.png`) });
    check(violations.length === 0, `sin infracciones de la política a ${width} px`);
    await page.close();
  }

  // A script from another origin is refused by the page's policy.
  const page = await browser.newPage();
  await page.goto(address);
  const blocked = await page.evaluate(() => new Promise((resolve) => {
    const s = document.createElement('script');
    s.src = 'https://example.org/x.js';
    s.onerror = () => resolve(true);
    s.onload = () => resolve(false);
    document.head.appendChild(s);
  }));
  check(blocked === true, 'un script de otro origen queda bloqueado');
} catch (e) {
  failures.push(String(e));
  console.log(`FALLO ${e}`);
} finally {
  await browser?.close();
  for (const c of children) c.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
}
process.exit(failures.length === 0 ? 0 : 1);

// Registry fixtures for the page tests: empty hives from the project's own
// writer (vd-empty-hive), filled with hivexregedit --merge from .reg text.

import { execFileSync } from 'node:child_process';
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { bin, drive, work } from './harness.mjs';

export const software = join(drive, 'Windows', 'System32', 'config', 'SOFTWARE');
export const system = join(drive, 'Windows', 'System32', 'config', 'SYSTEM');

export function emptyHives(...files) {
  for (const f of files) mkdirSync(dirname(f), { recursive: true });
  execFileSync(join(bin, 'vd-empty-hive'), files);
}

// A text as a .reg string: backslashes and quotes escaped.
export const regText = (s) => `"${s.replaceAll('\\', '\\\\').replaceAll('"', '\\"')}"`;

// A REG_SZ written as its UTF-16 bytes: hivexregedit reads quoted .reg text
// byte by byte, so characters beyond ASCII (a direction override) go this way.
const regUtf16 = (s) => `hex(1):${[...Buffer.from(`${s}\0`, 'utf16le')].map((b) => b.toString(16).padStart(2, '0')).join(',')}`;

let merges = 0;
// keys: { 'Path\\Below\\Prefix': { name: value } }, a string value is REG_SZ,
// as is { sz: text } for text beyond ASCII, a number REG_DWORD; a key named with a leading '-' is deleted. hivexregedit
// creates no missing parents, so every ancestor gets its own section first.
export function regFile(prefix, keys) {
  let text = 'Windows Registry Editor Version 5.00\n\n';
  const made = new Set();
  for (const [key, values] of Object.entries(keys)) {
    if (key.startsWith('-')) {
      text += `[-${prefix}\\${key.slice(1)}]\n\n`;
      continue;
    }
    const parts = key.split('\\');
    for (let i = 1; i < parts.length; i++) {
      const parent = parts.slice(0, i).join('\\');
      if (!made.has(parent.toLowerCase())) text += `[${prefix}\\${parent}]\n\n`;
      made.add(parent.toLowerCase());
    }
    made.add(key.toLowerCase());
    text += `[${prefix}\\${key}]\n`;
    for (const [name, value] of Object.entries(values)) {
      const data = typeof value === 'number' ? `dword:${value.toString(16).padStart(8, '0')}` : typeof value === 'string' ? regText(value) : regUtf16(value.sz);
      text += `${regText(name)}=${data}\n`;
    }
    text += '\n';
  }
  const file = join(work, `merge-${++merges}.reg`);
  writeFileSync(file, text);
  return file;
}

export const mergeArgs = (hive, prefix, file) => ['--merge', '--prefix', prefix, hive, file];

export function merge(hive, prefix, keys) {
  execFileSync('hivexregedit', mergeArgs(hive, prefix, regFile(prefix, keys)));
}

// A hive holding only `keys`, rebuilt beside `path` and renamed into place,
// so a running service sees a new file rather than one half written.
export function writeHive(path, prefix, keys) {
  const next = `${path}.nuevo`;
  emptyHives(next);
  merge(next, prefix, keys);
  renameSync(next, path);
}

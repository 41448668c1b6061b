// Registry hives for page fixtures: the project's own minimal empty hive
// (the same bytes as vd::platform::empty_hive_image), filled with
// hivexregedit --merge from regedit text. A hive is rebuilt into a sibling
// file and renamed into place, so the service sees a new file.
//
//   writeHive(path, 'HKEY_LOCAL_MACHINE\\SOFTWARE', { 'Microsoft\\...\\Run': { Name: 'C:\\x.exe' } })

import { execFileSync } from 'node:child_process';
import { mkdirSync, renameSync, unlinkSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';

// 2026-01-01 00:00 UTC as FILETIME, fixed so the image is reproducible.
const fixedFiletime = 134117856000000000n;

function sid(sub) {
  return [1, sub.length, 0, 0, 0, 0, 0, 5, ...sub.flatMap((s) => [s & 255, (s >> 8) & 255, (s >> 16) & 255, s >>> 24])];
}

// Owner Administrators, group SYSTEM; SYSTEM and Administrators full
// control, Users read, inherited by subkeys: what Windows puts on a root.
function rootSecurityDescriptor() {
  const aces = [[0xf003f, sid([18])], [0xf003f, sid([32, 544])], [0x20019, sid([32, 545])]];
  const body = aces.flatMap(([mask, s]) => {
    const size = 8 + s.length;
    return [0, 0x02, size & 255, size >> 8, mask & 255, (mask >> 8) & 255, (mask >> 16) & 255, mask >>> 24, ...s];
  });
  const aclSize = 8 + body.length;
  const acl = [2, 0, aclSize & 255, aclSize >> 8, aces.length, 0, 0, 0, ...body];
  const owner = sid([32, 544]);
  const group = sid([18]);
  const sd = Buffer.alloc(20);
  sd[0] = 1;
  sd.writeUInt16LE(0x8004, 2);
  sd.writeUInt32LE(20, 4);
  sd.writeUInt32LE(20 + owner.length, 8);
  sd.writeUInt32LE(20 + owner.length + group.length, 16);
  return Buffer.concat([sd, Buffer.from(owner), Buffer.from(group), Buffer.from(acl)]);
}

const align8 = (n) => (n + 7) & ~7;

export function emptyHive(rootName = 'ROOT') {
  const img = Buffer.alloc(0x2000);
  const bin = 0x1000;
  img.write('hbin', bin, 'latin1');
  img.writeUInt32LE(0x1000, bin + 8);
  img.writeBigUInt64LE(fixedFiletime, bin + 0x14);

  const nkOff = 0x20;
  const nkSize = align8(4 + 0x4c + rootName.length);
  const skOff = nkOff + nkSize;
  const sd = rootSecurityDescriptor();
  const skSize = align8(4 + 0x14 + sd.length);
  const freeOff = skOff + skSize;

  let c = bin + nkOff;
  img.writeInt32LE(-nkSize, c);
  img.write('nk', c + 4, 'latin1');
  img.writeUInt16LE(0x2c, c + 6);
  img.writeBigUInt64LE(fixedFiletime, c + 8);
  for (const at of [0x20, 0x24, 0x2c, 0x34]) img.writeUInt32LE(0xffffffff, c + at);
  img.writeUInt32LE(skOff, c + 0x30);
  img.writeUInt16LE(rootName.length, c + 0x4c);
  img.write(rootName, c + 0x50, 'latin1');

  c = bin + skOff;
  img.writeInt32LE(-skSize, c);
  img.write('sk', c + 4, 'latin1');
  img.writeUInt32LE(skOff, c + 8);
  img.writeUInt32LE(skOff, c + 0xc);
  img.writeUInt32LE(1, c + 0x10);
  img.writeUInt32LE(sd.length, c + 0x14);
  sd.copy(img, c + 0x18);

  img.writeUInt32LE(0x1000 - freeOff, bin + freeOff);

  img.write('regf', 0, 'latin1');
  img.writeUInt32LE(1, 4);
  img.writeUInt32LE(1, 8);
  img.writeBigUInt64LE(fixedFiletime, 0x0c);
  img.writeUInt32LE(1, 0x14);
  img.writeUInt32LE(5, 0x18);
  img.writeUInt32LE(1, 0x20);
  img.writeUInt32LE(nkOff, 0x24);
  img.writeUInt32LE(0x1000, 0x28);
  img.writeUInt32LE(1, 0x2c);
  let sum = 0;
  for (let at = 0; at < 0x1fc; at += 4) sum ^= img.readUInt32LE(at);
  sum >>>= 0;
  if (sum === 0) sum = 1;
  if (sum === 0xffffffff) sum = 0xfffffffe;
  img.writeUInt32LE(sum, 0x1fc);
  return img;
}

const quote = (s) => `"${s.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;

function regValue(v) {
  if (typeof v === 'number') return `dword:${v.toString(16).padStart(8, '0')}`;
  return quote(v);
}

// keys: { 'path\\below\\prefix': { name: text or dword number } }.
export function writeHive(path, prefix, keys) {
  const lines = ['Windows Registry Editor Version 5.00', ''];
  // hivexregedit creates a key only below one that exists.
  const made = new Set();
  for (const [key, values] of Object.entries(keys)) {
    const parts = key.split('\\');
    for (let i = 1; i < parts.length; i++) {
      const parent = parts.slice(0, i).join('\\');
      if (made.has(parent.toLowerCase())) continue;
      made.add(parent.toLowerCase());
      lines.push(`[${prefix}\\${parent}]`, '');
    }
    made.add(key.toLowerCase());
    lines.push(`[${prefix}\\${key}]`);
    for (const [name, v] of Object.entries(values)) lines.push(`${quote(name)}=${regValue(v)}`);
    lines.push('');
  }
  mkdirSync(dirname(path), { recursive: true });
  const next = `${path}.nuevo`;
  const reg = `${path}.reg`;
  writeFileSync(next, emptyHive());
  writeFileSync(reg, lines.join('\n'));
  execFileSync('hivexregedit', ['--merge', next, '--prefix', prefix, reg]);
  unlinkSync(reg);
  renameSync(next, path);
}

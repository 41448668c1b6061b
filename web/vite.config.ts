import { cpSync, existsSync } from 'node:fs';
import { resolve } from 'node:path';
/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

const outDir = process.env.VD_WEB_OUT ?? 'dist';

// The icon kit is served as its own files under /fa, as the page links it.
function iconKit(): Plugin {
  return {
    name: 'veldrin-icon-kit',
    apply: 'build',
    closeBundle() {
      const kit = resolve('node_modules/@fortawesome/fontawesome-free');
      if (!existsSync(kit)) throw new Error('falta @fortawesome/fontawesome-free: npm ci');
      for (const part of ['css', 'webfonts']) cpSync(resolve(kit, part), resolve(outDir, 'fa', part), { recursive: true });
      // The text font: Nunito (SIL OFL 1.1), its Latin faces in the weights the look uses.
      const font = resolve('node_modules/@fontsource/nunito/files');
      if (!existsSync(font)) throw new Error('falta @fontsource/nunito: npm ci');
      for (const w of [300, 400, 500, 600, 700]) {
        cpSync(resolve(font, `nunito-latin-${w}-normal.woff2`), resolve(outDir, 'fonts', `nunito-${w}.woff2`));
      }
    },
  };
}

// One script module and one style sheet with content hashes, no inline
// script (the page runs under a policy that allows none).
export default defineConfig({
  plugins: [svelte(), iconKit()],
  base: '/',
  test: { include: ['src/**/*.test.ts'], environment: 'node' },
  build: {
    outDir,
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
});

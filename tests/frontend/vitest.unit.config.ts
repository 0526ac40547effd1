import { fileURLToPath } from 'node:url';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vitest/config';

// Unit tests of the page's logic: formatters, control rules and the store, compiled for the browser (the
// store's reactive fields need the client runtime) and run in a small DOM.
export default defineConfig({
  root: fileURLToPath(new URL('../..', import.meta.url)),
  plugins: [svelte()],
  resolve: { conditions: ['browser'] },
  test: {
    include: ['tests/frontend/unit/**/*.test.ts'],
    environment: 'happy-dom',
    reporters: ['default'],
  },
});

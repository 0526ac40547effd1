import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

// Browser tests: Debian's Chromium drives the built page (dist/) and the control gallery
// (build/frontend-gallery/) at the launcher window's size, against the bridge stand-in.
export default defineConfig({
  root: fileURLToPath(new URL('../..', import.meta.url)),
  test: {
    include: ['tests/frontend/browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: 30000,
    hookTimeout: 60000,
    maxWorkers: 3,
    reporters: ['default'],
  },
});

// Builds the page (dist/) and the control gallery (build/frontend-gallery/) when their sources are newer
// than what was built, so the browser tests always run against the current page.
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('../..', import.meta.url));
process.chdir(root);

function newest(paths) {
  let t = 0;
  for (const p of paths) {
    if (!existsSync(p)) continue;
    const s = statSync(p);
    if (s.isDirectory()) t = Math.max(t, newest(readdirSync(p).map((n) => join(p, n))));
    else t = Math.max(t, s.mtimeMs);
  }
  return t;
}

const shared = ['src', 'index.html', 'vite.config.ts', 'svelte.config.js', 'tsconfig.json', 'package-lock.json'];
const builds = [
  { out: 'dist/index.html', inputs: shared, args: ['vite', 'build', '--logLevel', 'warn'] },
  {
    out: 'build/frontend-gallery/index.html',
    inputs: [...shared, 'tests/frontend/gallery'],
    args: ['vite', 'build', '--config', 'tests/frontend/gallery/vite.config.ts', '--logLevel', 'warn'],
  },
];

for (const b of builds) {
  const built = existsSync(b.out) ? statSync(b.out).mtimeMs : 0;
  if (built >= newest(b.inputs)) continue;
  console.log(`building ${b.out}`);
  execFileSync('npx', b.args, { stdio: 'inherit' });
}

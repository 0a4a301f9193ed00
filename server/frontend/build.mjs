// Builds the browser files that the server embeds into dist/: the page
// bundle, the client component, the stylesheet and the start-up check file.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const root = dirname(fileURLToPath(import.meta.url));
const dist = join(root, 'dist');
mkdirSync(dist, { recursive: true });

// Both scripts are loaded by plain deferred <script> tags, hence IIFEs.
const scripts = [
  ['src/input-server.js', 'output.js'],
  ['src/velka-client/velka-client.js', 'velka-client.js'],
];
for (const [entry, out] of scripts) {
  await esbuild.build({
    absWorkingDir: root,
    entryPoints: [entry],
    outfile: join(dist, out),
    bundle: true,
    format: 'iife',
    minify: true,
    logLevel: 'warning',
  });
}

// Tailwind's bundled browser list is old by design (its version is pinned);
// its reminder to update it is noise here.
execFileSync(
  join(root, 'node_modules', '.bin', 'tailwindcss'),
  ['-c', 'tailwind.config.cjs', '-i', 'src/input.css', '-o', join(dist, 'output.css'), '--minify'],
  { cwd: root, stdio: 'inherit', env: { ...process.env, BROWSERSLIST_IGNORE_OLD_DATA: '1' } },
);

// The server reads this file at start to check that dist/ is embedded.
writeFileSync(join(dist, 'dummy.txt'), 'dummy');

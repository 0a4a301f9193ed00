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

// Tailwind's bundled browser list is old by design (its version is pinned);
// its reminder to update it is noise here.
function tailwind(args) {
  return execFileSync(
    join(root, 'node_modules', '.bin', 'tailwindcss'),
    ['-c', 'tailwind.config.cjs', '--minify', ...args],
    {
      cwd: root,
      stdio: ['ignore', 'pipe', 'inherit'],
      encoding: 'utf8',
      env: { ...process.env, BROWSERSLIST_IGNORE_OLD_DATA: '1' },
    },
  );
}

// The component's stylesheet is bundled as text for its shadow root: a
// Tailwind run of its own over the component's markup only, which holds
// every class the component uses.
const componentStylesheet = {
  name: 'component-stylesheet',
  setup(build) {
    build.onLoad({ filter: /velka-client[\\/]velka-client\.css$/ }, (args) => ({
      contents: tailwind(['-i', args.path, '--content', 'src/velka-client/velka-client.html']),
      loader: 'text',
    }));
  },
};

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
    loader: { '.html': 'text' },
    plugins: [componentStylesheet],
    logLevel: 'warning',
  });
}

tailwind(['-i', 'src/input.css', '-o', join(dist, 'output.css')]);

// The server reads this file at start to check that dist/ is embedded.
writeFileSync(join(dist, 'dummy.txt'), 'dummy');

// Builds the page into one folder the relay serves: index.html and sw.js under fixed names
// (never cached by the browser), everything else under assets/ with its content hash in the
// name (cached for a year), and a gzip copy beside every file that compresses.
//   node build.mjs OUTPUT_FOLDER
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync, constants } from 'node:zlib';

let build;
try {
  ({ build } = await import('esbuild'));
} catch {
  console.error('web/node_modules is missing: run scripts/setup.sh (it runs npm ci in web/)');
  process.exit(1);
}

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error('usage: node build.mjs OUTPUT_FOLDER');
  process.exit(2);
}
const assets = join(out, 'assets');
rmSync(out, { recursive: true, force: true });
mkdirSync(assets, { recursive: true });

const hashOf = (bytes) => createHash('sha256').update(bytes).digest('hex').slice(0, 12);
const names = {};
function writeAsset(key, stem, extension, bytes) {
  const name = `${stem}-${hashOf(bytes)}.${extension}`;
  writeFileSync(join(assets, name), bytes);
  names[key] = `assets/${name}`;
  return name;
}

const result = await build({
  absWorkingDir: here,
  entryPoints: { app: 'src/app.js', style: 'src/style.css' },
  bundle: true,
  minify: true,
  format: 'esm',
  target: ['es2022', 'chrome111', 'safari16.4', 'firefox115'],
  splitting: true,
  entryNames: '[name]-[hash]',
  chunkNames: 'chunk-[hash]',
  outdir: assets,
  legalComments: 'eof',
  metafile: true,
  logLevel: 'warning',
});
const chunks = [];
for (const [path, output] of Object.entries(result.metafile.outputs)) {
  const url = relative(out, join(here, path));
  if (output.entryPoint === 'src/app.js') names['app.js'] = url;
  else if (output.entryPoint === 'src/style.css') names['style.css'] = url;
  else chunks.push(url); // the camera's QR decoder, loaded when a scan starts
}

// The app's own icon: the SVG as it is, and the PNG sizes phones ask of an installed page.
const iconSource = join(here, '..', 'data', 'icons', 'com.tarnbrook.VigilorbCompanion.svg');
const svg = readFileSync(iconSource);
const svgName = writeAsset('icon.svg', 'icon', 'svg', svg);
const pngNames = {};
for (const size of [192, 512]) {
  const png = execFileSync('rsvg-convert', ['--width', String(size), '--height', String(size), '--keep-aspect-ratio', iconSource]);
  pngNames[size] = writeAsset(`icon-${size}.png`, `icon-${size}`, 'png', png);
}

const manifest = {
  name: 'Tallyloom',
  short_name: 'Tallyloom',
  description: 'Quotas, tasks and waiting approvals of the coding agents on your computers',
  start_url: '../',
  scope: '../',
  display: 'standalone',
  background_color: '#f6f7f9',
  theme_color: '#2f6fde',
  icons: [
    { src: svgName, sizes: 'any', type: 'image/svg+xml' },
    { src: pngNames[192], sizes: '192x192', type: 'image/png' },
    { src: pngNames[512], sizes: '512x512', type: 'image/png' },
  ],
};
writeAsset('manifest', 'manifest', 'webmanifest', Buffer.from(JSON.stringify(manifest)));

let html = readFileSync(join(here, 'index.html'), 'utf8');
html = html.replace(/\{\{([^}]+)\}\}/g, (_, key) => {
  if (!names[key]) throw new Error(`index.html names an unknown asset ${key}`);
  return names[key];
});
writeFileSync(join(out, 'index.html'), html);

const shell = ['./', ...Object.values(names), ...chunks];
const version = `tallyloom-${hashOf(Buffer.from(html + shell.join()))}`;
// The service worker is one classic script (module workers are not everywhere yet), with its
// own copy of the protocol modules it needs to open a push.
await build({
  absWorkingDir: here,
  entryPoints: ['src/sw.js'],
  bundle: true,
  minify: true,
  format: 'iife',
  target: ['es2022', 'chrome111', 'safari16.4', 'firefox115'],
  outfile: join(out, 'sw.js'),
  define: { __VERSION__: JSON.stringify(version), __SHELL__: JSON.stringify(shell), __ICON__: JSON.stringify(names['icon-192.png']) },
  legalComments: 'eof',
  logLevel: 'warning',
});

// Precompressed copies; the relay sends one to a browser that accepts gzip.
for (const folder of [out, assets]) {
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (!statSync(path).isFile() || name.endsWith('.png')) continue;
    const bytes = readFileSync(path);
    const gz = gzipSync(bytes, { level: constants.Z_BEST_COMPRESSION });
    if (gz.length < bytes.length) writeFileSync(`${path}.gz`, gz);
  }
}

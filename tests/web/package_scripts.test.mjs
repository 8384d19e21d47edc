// What a developer runs in web/ (`npm test`, `npm run build`) and what ctest runs (web_node) cover
// the same test files, and the build has somewhere to go that git ignores. Nothing runs the npm
// scripts otherwise, so they went stale once without anyone noticing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..', '..');
const web = join(root, 'web');
const { scripts } = JSON.parse(readFileSync(join(web, 'package.json'), 'utf8'));
const testFiles = readdirSync(here).filter((name) => name.endsWith('.test.mjs')).sort();

// The files a shell glob such as ../tests/web/*.test.mjs names, seen from `from`.
function globbed(pattern, from) {
  const folder = resolve(from, dirname(pattern));
  const name = new RegExp(`^${basename(pattern).replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '[^/]*')}$`);
  let names;
  try {
    names = readdirSync(folder);
  } catch {
    return [];
  }
  return names.filter((n) => name.test(n)).map((n) => join(folder, n));
}

test('npm test runs every node test file, and ctest’s web_node the same ones', () => {
  assert.ok(testFiles.length > 0);
  const [command, flag, ...patterns] = scripts.test.split(/\s+/);
  assert.deepEqual([command, flag], ['node', '--test']);
  const files = patterns.flatMap((p) => globbed(p, web)).map((f) => basename(f)).sort();
  assert.deepEqual(files, testFiles, `npm test (${scripts.test}) from web/`);

  const cmake = readFileSync(join(here, 'CMakeLists.txt'), 'utf8');
  const webNode = cmake.slice(cmake.indexOf('add_test(NAME web_node'), cmake.indexOf('set_tests_properties(web_node'));
  const listed = [...webNode.matchAll(/\$\{CMAKE_CURRENT_SOURCE_DIR\}\/([\w.-]+\.test\.mjs)/g)].map((m) => m[1]).sort();
  assert.deepEqual(listed, testFiles, 'web_node in tests/web/CMakeLists.txt');
});

test('npm run build writes into a folder git ignores', () => {
  const [command, script, out, ...rest] = scripts.build.split(/\s+/);
  assert.deepEqual([command, script, rest], ['node', 'build.mjs', []]);
  assert.ok(out, 'build.mjs needs an output folder');
  const ignored = readFileSync(join(root, '.gitignore'), 'utf8').split('\n');
  assert.ok(ignored.includes(`/web/${out.replace(/^\.\//, '').replace(/\/?$/, '/')}`), `${out} is not in .gitignore`);
});

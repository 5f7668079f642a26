'use strict';
// The loader (index.js): KOVREN_JS_BUILD_DIR picks the build folder, a folder
// without an addon is reported with the paths tried (and not replaced by the
// default build), and an addon whose libraries cannot be found is reported
// with the addon's path and the missing library.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { ranToEnd } = require('../deadline');

const root = path.resolve(__dirname, '..', '..');
const buildDir = path.resolve(process.env.KOVREN_JS_BUILD_DIR || path.join(root, 'build'));
const builtRelease = path.join(buildDir, 'Release');

// Requires the package in a fresh process with the given build folder and
// prints what came of it as JSON.
function load(dir) {
  const script = `
    try {
      const m = require(${JSON.stringify(root)});
      console.log(JSON.stringify({ ok: true, version: m.Version() }));
    } catch (e) {
      console.log(JSON.stringify({ ok: false, code: e.code, message: e.message, tried: e.tried }));
    }`;
  const env = { ...process.env, KOVREN_JS_BUILD_DIR: dir };
  const r = ranToEnd(process.execPath, ['-e', script], 'the end of the process loading the addon', { env });
  assert.strictEqual(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

function tmpdir(t) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'kovren-loader-'));
  t.after(() => fs.rmSync(d, { recursive: true, force: true }));
  return d;
}

test('KOVREN_JS_BUILD_DIR at an empty folder: the paths tried are named, no fallback', (t) => {
  const dir = tmpdir(t);
  const r = load(dir);
  assert.strictEqual(r.ok, false, 'an explicit build folder must not fall back to the default build');
  assert.strictEqual(r.code, 'KOVREN_JS_LOAD_FAILED');
  const tried = [path.join(dir, 'Release', 'addon.node'), path.join(dir, 'addon.node')];
  assert.deepStrictEqual(r.tried, tried);
  for (const file of tried) assert.ok(r.message.includes(`${file}: not found`), r.message);
  assert.ok(r.message.includes(`KOVREN_JS_BUILD_DIR=${dir}`), r.message);
  assert.ok(!r.message.includes(path.join(root, 'build', 'Release')), r.message);
  // The hint is a command that works where the package is a dependency.
  assert.ok(r.message.includes('Build it with "npm rebuild kovren-js"'), r.message);
});

test('an ES module that catches a failed import of the package goes on and exits by itself', (t) => {
  const dir = tmpdir(t);
  const entry = path.join(dir, 'importer.mjs');
  fs.writeFileSync(entry, `
    try {
      await import(${JSON.stringify(path.join(root, 'index.mjs'))});
      console.log('loaded');
    } catch (e) {
      console.log(e.code);
    }
    console.log('after');
  `);
  const r = spawnSync(process.execPath, [entry], {
    encoding: 'utf8', env: { ...process.env, KOVREN_JS_BUILD_DIR: dir }, timeout: 30000,
  });
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stderr, '');
  assert.deepStrictEqual(r.stdout.trim().split('\n'), ['KOVREN_JS_LOAD_FAILED', 'after']);
});

test('KOVREN_JS_BUILD_DIR at a relative folder is taken from the working directory', (t) => {
  const dir = tmpdir(t);
  const rel = path.relative(process.cwd(), dir);
  const r = load(rel);
  assert.strictEqual(r.ok, false);
  assert.deepStrictEqual(r.tried, [path.join(dir, 'Release', 'addon.node'), path.join(dir, 'addon.node')]);
});

test('a copied addon whose libraries are missing names the addon and the library', (t) => {
  const dir = tmpdir(t);
  fs.mkdirSync(path.join(dir, 'Release'));
  const addon = path.join(dir, 'Release', 'addon.node');
  fs.copyFileSync(path.join(builtRelease, 'addon.node'), addon);

  const alone = load(dir);
  assert.strictEqual(alone.ok, false, 'the copy must not find the libraries of the folder it was built in');
  assert.strictEqual(alone.code, 'KOVREN_JS_LOAD_FAILED');
  assert.match(alone.message, new RegExp(`${addon.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: a library it links against cannot be loaded: lib(kovren_kernel|lutami_plugin)\\.so \\(cannot open shared object file`));

  // With the kernel library beside it, the plugin library is the one missing.
  fs.copyFileSync(path.join(builtRelease, 'libkovren_kernel.so'), path.join(dir, 'Release', 'libkovren_kernel.so'));
  const half = load(dir);
  assert.strictEqual(half.ok, false);
  assert.ok(half.message.includes(`${addon}: a library it links against cannot be loaded: liblutami_plugin.so (cannot open shared object file`), half.message);
});

test('an addon with both libraries beside it loads from a flat KOVREN_JS_BUILD_DIR', (t) => {
  const dir = tmpdir(t);
  for (const f of ['addon.node', 'libkovren_kernel.so', 'liblutami_plugin.so']) {
    fs.copyFileSync(path.join(builtRelease, f), path.join(dir, f));
  }
  assert.deepStrictEqual(load(dir), { ok: true, version: 'V0.3.1-Beta Build 20240925' });
});

test('a file that is not a shared object is reported, not thrown raw', (t) => {
  const dir = tmpdir(t);
  fs.writeFileSync(path.join(dir, 'addon.node'), 'not an addon');
  const r = load(dir);
  assert.strictEqual(r.ok, false);
  assert.strictEqual(r.code, 'KOVREN_JS_LOAD_FAILED');
  assert.ok(r.message.includes(`${path.join(dir, 'Release', 'addon.node')}: not found`), r.message);
  assert.ok(r.message.includes(`${path.join(dir, 'addon.node')}: `), r.message);
});

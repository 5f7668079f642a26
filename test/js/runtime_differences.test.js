'use strict';
// What differs between Node, Bun and Deno, one case per point of "Other
// runtimes" in docs/api.md, each with what every runtime does: where the
// addon evens a difference out, all three agree.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..', '..');
const addon = require(path.join(root, 'index.js'));
const { runtime, byRuntime } = require('../runtime');

const config = (over = {}) => ({
  work_path: '/tmp', local_cpu_thread: 1,
  network_client: { work_thread: 1, data_length: 4096, con_timeout: 200, heart_check: 0,
    debug_infos: 0, max_msg_cache: 64, max_con_total: 1, clients: [] },
  plugins: [{ work: true, name: 'echo', version: '1' }],
  ...over,
});
const extract = (text) => `JS_Kernel 入参提取异常！${text}`;

test('methods are read-only on Node and Bun, writable on Deno; calling a class still needs new', () => {
  for (const [cls, method] of [[addon.Kernel, 'StartRemote'], [addon.Create, 'DirectCall'], [addon.GetCreate, 'SubscribeInfo']]) {
    const d = Object.getOwnPropertyDescriptor(cls.prototype, method);
    assert.strictEqual(d.writable, byRuntime({ node: false, bun: false, deno: true }), `${cls.name}.${method}`);
    assert.strictEqual(d.enumerable, false);
    assert.strictEqual(d.configurable, false);
    assert.throws(() => cls('x'), { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
  }
});

test('number and object checks give Node\'s texts everywhere, also where the runtime converts any value', () => {
  const bad = [
    [(c) => { c.local_cpu_thread = '2'; }, 'A number was expected'],
    [(c) => { delete c.local_cpu_thread; }, 'A number was expected'],
    [(c) => { delete c.network_client.work_thread; }, 'A number was expected'],
    [(c) => { c.network_client = undefined; }, 'Cannot convert undefined or null to object'],
    [(c) => { c.plugins = [null]; }, 'Cannot convert undefined or null to object'],
  ];
  for (const [mutate, text] of bad) {
    const c = config();
    mutate(c);
    assert.throws(() => new addon.Kernel(c), (e) => e.constructor === Error && e.message === extract(text), text);
  }
  const kernel = new addon.Kernel(config());
  const echo = new addon.Create('echo');
  for (const n of ['x', undefined, {}, true]) {
    assert.throws(() => echo.UnsubscribeInfo(n), { name: 'TypeError', message: 'A number was expected' }, String(n));
    assert.throws(() => echo.UnsubscribeData(n), { name: 'TypeError', message: 'A number was expected' }, String(n));
  }
  assert.ok(kernel && echo);
});

test('a failed dlopen: Node and Bun give it a code, Deno a path line; the loader reports each', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kovren-runtimes-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'addon.node');
  fs.writeFileSync(file, 'not a shared object');
  const e = (() => { try { require(file); } catch (err) { return err; } return null; })();
  assert.strictEqual(e.code, byRuntime({ node: 'ERR_DLOPEN_FAILED', bun: 'ERR_DLOPEN_FAILED', deno: undefined }));
  assert.strictEqual(e.message.endsWith(`\n  path: ${file}`), runtime === 'deno', e.message);
});

test('child_process: Deno passes on a variable the env option leaves out', () => {
  const env = { ...process.env };
  delete env.PATH_FOR_NOBODY;
  process.env.PATH_FOR_NOBODY = 'parent';
  try {
    const r = spawnSync('sh', ['-c', 'printf %s "${PATH_FOR_NOBODY-unset}"'], { env, encoding: 'utf8' });
    assert.strictEqual(r.stdout, byRuntime({ node: 'unset', bun: 'unset', deno: 'parent' }));
  } finally {
    delete process.env.PATH_FOR_NOBODY;
  }
});

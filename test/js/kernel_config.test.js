'use strict';
// Reading the configuration object of `new Kernel(config)`: strict types,
// the runtime's own conversion texts, a fixed read order that stops at the
// first failure, no defaults and no de-duplication.
const test = require('node:test');
const assert = require('node:assert');
const { addon, h, config, task, runChild } = require('./fixtures/kernel_common');

const extract = (what) => `JS_Kernel 入参提取异常！${what}`;

// Each case mutates a fresh valid configuration: the runtime's text, and
// the key the read failed at (the Error's key_path), at every depth.
const failures = [
  ['work_path missing', (c) => { delete c.work_path; }, 'A string was expected', 'work_path'],
  ['work_path a number', (c) => { c.work_path = 1; }, 'A string was expected', 'work_path'],
  ['local_cpu_thread a numeric string', (c) => { c.local_cpu_thread = '4'; }, 'A number was expected', 'local_cpu_thread'],
  ['local_cpu_thread a boolean', (c) => { c.local_cpu_thread = true; }, 'A number was expected', 'local_cpu_thread'],
  ['local_cpu_thread missing', (c) => { delete c.local_cpu_thread; }, 'A number was expected', 'local_cpu_thread'],
  ['local_cpu_thread an object', (c) => { c.local_cpu_thread = {}; }, 'A number was expected', 'local_cpu_thread'],
  ['work_thread missing', (c) => { delete c.network_client.work_thread; }, 'A number was expected', 'network_client.work_thread'],
  ['network_client missing', (c) => { delete c.network_client; }, 'Cannot convert undefined or null to object', 'network_client'],
  // Read as an object all the same: its first key is what fails.
  ['network_client a number', (c) => { c.network_client = 5; }, 'A number was expected', 'network_client.work_thread'],
  ['max_con_total missing', (c) => { delete c.network_client.max_con_total; }, 'A number was expected', 'network_client.max_con_total'],
  ['a typo deep in network_client', (c) => { c.network_client.heart_chek = c.network_client.heart_check; delete c.network_client.heart_check; },
    'A number was expected', 'network_client.heart_check'],
  ['clients an object', (c) => { c.network_client.clients = { length: 0 }; }, 'An array was expected', 'network_client.clients'],
  ['client work a number', (c) => { c.network_client.clients = [{ work: 1, address: 'a', port: 1, flag: 0, type: 't' }]; },
    'A boolean was expected', 'network_client.clients[0].work'],
  ['client element null', (c) => { c.network_client.clients = [null]; }, 'Cannot convert undefined or null to object', 'network_client.clients[0]'],
  ['client port a string', (c) => { c.network_client.clients = [{ work: true, address: 'a', port: '1', flag: 0, type: 't' }]; },
    'A number was expected', 'network_client.clients[0].port'],
  ['second client without type', (c) => {
    c.network_client.clients = [
      { work: true, address: 'a', port: 1, flag: 0, type: 't' },
      { work: true, address: 'b', port: 2, flag: 0 },
    ];
  }, 'A string was expected', 'network_client.clients[1].type'],
  ['plugins an object', (c) => { c.plugins = {}; }, 'An array was expected', 'plugins'],
  ['plugins missing', (c) => { delete c.plugins; }, 'An array was expected', 'plugins'],
  ['plugin version missing', (c) => { c.plugins = [{ work: true, name: 'echo' }]; }, 'A string was expected', 'plugins[0].version'],
  ['plugin work a string', (c) => { c.plugins = [{ work: 'yes', name: 'echo', version: '1' }]; }, 'A boolean was expected', 'plugins[0].work'],
  ['third plugin a string', (c) => {
    const echo = { work: true, name: 'echo', version: '1' };
    c.plugins = [echo, echo, 'ticker'];
  }, 'A boolean was expected', 'plugins[2].work'],
  ['a getter that throws', (c) => { Object.defineProperty(c, 'local_cpu_thread', { get() { throw new Error('boom'); } }); }, 'boom',
    'local_cpu_thread'],
  ['a client element getter that throws', (c) => {
    c.network_client.clients = [];
    Object.defineProperty(c.network_client.clients, 0, { get() { throw new Error('no element'); } });
    c.network_client.clients.length = 1;
  }, 'no element', 'network_client.clients[0]'],
];

test('new Kernel with no argument, or one that is not an object, throws the count or type text; without new it is a TypeError', () => {
  assert.throws(() => new addon.Kernel(), { message: 'JS_Kernel 入参数量异常！' });
  for (const bad of [5, 'x', true, null, undefined, 10n, Symbol('s')]) {
    assert.throws(() => new addon.Kernel(bad), { message: 'JS_Kernel 入参类型异常！' }, String(bad));
  }
  assert.throws(() => addon.Kernel({}), TypeError, 'a class constructor needs new');
});

test('every failed read names the runtime text and creates nothing', () => {
  h.reset();
  for (const [name, mutate, what, keyPath] of failures) {
    const c = config();
    mutate(c);
    assert.throws(() => new addon.Kernel(c), (e) => {
      assert.strictEqual(e.constructor, Error, name);
      assert.strictEqual(e.message, extract(what), name);
      assert.strictEqual(e.code, undefined, name);
      assert.strictEqual(e.key_path, keyPath, name);
      // An ordinary property, so that a printed error shows it.
      assert.ok(Object.keys(e).includes('key_path'), name);
      return true;
    });
  }
  assert.strictEqual(h.kernel.counters().constructions, 0);
  assert.strictEqual(h.kernel.counters().addRef, 0);
});

test('a function passes the type check, then fails the read; with the keys it works', () => {
  h.reset();
  assert.throws(() => new addon.Kernel(function () {}), { message: extract('A string was expected') });
  assert.strictEqual(h.kernel.counters().constructions, 0);
  const fn = Object.assign(function () {}, config());
  const k = new addon.Kernel(fn);
  assert.strictEqual(typeof k.GetTaskerID(), 'number');
  assert.strictEqual(h.kernel.counters().addRef, 1);
});

// Records every property read of the configuration, arrays excepted (their
// length goes to Node-API directly).
function recorded(c, log) {
  const wrap = (obj, prefix) => new Proxy(obj, {
    get(target, key) {
      log.push(prefix + String(key));
      return target[key];
    },
  });
  const net = c.network_client;
  net.clients = net.clients.map((el, i) => wrap(el, `clients[${i}].`));
  c.plugins = c.plugins.map((el, i) => wrap(el, `plugins[${i}].`));
  c.network_client = wrap(net, 'network_client.');
  return wrap(c, '');
}

const fullOrder = [
  'work_path', 'local_cpu_thread', 'network_client',
  'network_client.work_thread', 'network_client.data_length', 'network_client.con_timeout',
  'network_client.heart_check', 'network_client.debug_infos', 'network_client.max_msg_cache',
  'network_client.max_con_total', 'network_client.clients',
  'clients[0].work', 'clients[0].address', 'clients[0].port', 'clients[0].flag', 'clients[0].type',
  'plugins',
  'plugins[0].work', 'plugins[0].name', 'plugins[0].version',
];

const withLists = () => config({
  network_client: { clients: [{ work: false, address: 'a', port: 1, flag: 0, type: 't' }] },
  plugins: [{ work: false, name: 'echo', version: '1' }],
});

test('keys are read in their fixed order, and a failure stops the read', () => {
  const log = [];
  const k = new addon.Kernel(recorded(withLists(), log));
  assert.deepStrictEqual(log, fullOrder);
  assert.ok(k);

  const cases = [
    ['network_client.max_con_total', (c) => { delete c.network_client.max_con_total; }],
    ['clients[0].type', (c) => { delete c.network_client.clients[0].type; }],
    ['plugins[0].work', (c) => { c.plugins[0].work = 0; }],
    ['local_cpu_thread', (c) => { c.local_cpu_thread = null; }],
  ];
  for (const [last, mutate] of cases) {
    const c = withLists();
    mutate(c);
    const seen = [];
    assert.throws(() => new addon.Kernel(recorded(c, seen)), /^Error: JS_Kernel 入参提取异常！/);
    assert.deepStrictEqual(seen, fullOrder.slice(0, fullOrder.indexOf(last) + 1), last);
  }
});

test('an invalid second configuration leaves the first object current', () => {
  h.reset();
  h.kernel.scriptAssign({ mode: 'refuse', code: -7, text: 'busy' });
  const k = new addon.Kernel(config());
  assert.throws(() => new addon.Kernel({ ...config(), local_cpu_thread: '1' }), { message: extract('A number was expected') });
  assert.deepStrictEqual(addon.GetKernel().AssignTask(task()), { return_code: -7, return_info: 'busy', tasker_id: 0 });
  assert.strictEqual(h.kernel.counters().addRef, 1);
  assert.ok(k);
});

test('fractional thread counts are truncated: 4.9 threads start 4 workers', () => {
  const r = runChild('truncation');
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.result, { workers: 4, test: 4 });
});

test('configuration numbers go through the runtime\'s 32-bit conversion', () => {
  // [given, stored]: only the low 32 bits of the integer part are kept, also
  // at and beyond the 64-bit range (a 64-bit read cast down differs there).
  const rows = [
    [4.9, 4], [-3.5, -3], [2 ** 32 + 5, 5], [2 ** 31, -(2 ** 31)],
    [2 ** 63 - 1024, -1024], [2 ** 63, 0], [2 ** 63 + 4096, 4096], [-(2 ** 63), 0],
    [-(2 ** 63) - 4096, -4096], [2 ** 64 + 8192, 8192], [-(2 ** 64) - 8192, -8192], [1e21, -559939584],
  ];
  const r = runChild('config-numbers', { input: rows });
  assert.strictEqual(r.status, 0, r.stderr);
  rows.forEach(([given, stored], i) => {
    assert.deepStrictEqual(r.result[i], [stored, stored, stored, stored], String(given));
  });
});

test('two clients with the same address and port are both kept', () => {
  const r = runChild('duplicates');
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.result.start, { return_code: 0, return_info: '', tasker_id: 0 });
  assert.strictEqual(r.result.connections, 2);
  assert.strictEqual(r.result.connected, true);
  assert.deepStrictEqual(r.result.stop, { return_code: 0, return_info: '', tasker_id: 0 });
});

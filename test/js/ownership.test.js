'use strict';
// Ownership that rests only on what the libraries promise. Each scenario runs
// in a process of its own, some with one of the local builds' unfriendly
// switches on (libs/README.md), and must end by itself with exit code 0:
// under AddressSanitizer a use after free ends it with a report instead.
//   - kernel references taken and given back by Kernel and Create objects
//     in several environments at once, with slow AddRef/DelRef;
//   - receivers whose withdrawal throws, or whose replacement does not wait
//     for a call in flight, are never called after their object is gone;
//   - Create objects of one name built in eight workers at once: one wins,
//     the others get the "already exists" report, nobody is left deaf.
const test = require('node:test');
const assert = require('node:assert');
const { runChild, CHILD_PRELUDE, CONFIG, root } = require('./fixtures/plugin_common');

const TIMEOUT = { timeout: 120000 };

const PRELUDE = `${CHILD_PRELUDE}
const { Kernel, Create } = addon;
const CONFIG = ${JSON.stringify(CONFIG)};
const collectNow = fx.gc;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const task = (over) => ({ tasker_id: 0, method_id: 0, plugin_id: '', grain_size: 0, split_size: 0,
  timeout_wait: 5, serialize_type: 1, distribute_type: 0, common_args: 'x', custom_args: [], ...over });
async function collect(rounds = 6) { for (let i = 0; i < rounds; i++) { collectNow(); await turn(); } }
function check(ok, what) { if (!ok) { console.log('FAIL ' + what); process.exitCode = 1; } }
`;

async function scenario(source, env = {}) {
  const r = await runChild(`${PRELUDE}(async () => {\n${source}\n})().then(() => console.log('END'),
    (e) => { console.log('FAIL ' + e.stack); process.exitCode = 1; });`, { env, timeoutMs: 90000 });
  const fails = r.stdout.split('\n').filter((l) => l.startsWith('FAIL'));
  assert.deepStrictEqual(fails, [], r.stderr.slice(-3000));
  assert.strictEqual(r.signal, null, `ended by ${r.signal}\n${r.stderr.slice(-3000)}`);
  assert.strictEqual(r.code, 0, r.stderr.slice(-3000));
  assert.match(r.stdout, /^END$/m);
  return r;
}

test('kernel references of Kernel and Create objects in two environments at once, slow AddRef/DelRef', TIMEOUT, () => scenario(`
  const { Worker } = require('node:worker_threads');
  const worker = new Worker(${JSON.stringify(`
    const addon = require(${JSON.stringify(`${root}/index.js`)});
    const CONFIG = ${JSON.stringify(CONFIG)};
    const v8 = require('node:v8'); v8.setFlagsFromString('--expose-gc');
    const collectNow = require('node:vm').runInNewContext('gc');
    (async () => {
      for (let i = 0; i < 30; i++) {
        let k = new addon.Kernel(CONFIG);
        let c = null;
        try { c = new addon.Create('echo'); } catch (_) { /* the previous one not collected yet */ }
        k = null; collectNow();
        await new Promise((r) => setImmediate(r));
        c = null; collectNow();
        await new Promise((r) => setImmediate(r));
      }
    })();
  `)}, { eval: true });
  let running = true;
  worker.on('exit', () => { running = false; });
  const giveUp = Date.now() + WAIT_MS;
  while (running) {
    if (Date.now() > giveUp) throw new Error("did not arrive: the end of the worker's thirty rounds");
    let k = new Kernel(CONFIG);
    k = null;
    collectNow();
    await turn();
  }
`, { KOVREN_LIBS_UNFRIENDLY: 'slow_ref' }));

test('a receiver whose withdrawal throws is never called after its object is gone', TIMEOUT, async (t) => {
  const env = { KOVREN_LIBS_UNFRIENDLY: 'throw_withdraw' };
  await t.test('a collected Create gets no event', () => scenario(`
    const k = new Kernel(CONFIG);
    let got = 0;
    let c = new Create('echo');
    // Through a handle, whose subscription does not hold the Create.
    new addon.GetCreate('echo').SubscribeInfo(() => { got++; });
    c = null;
    await collected('echo');
    for (let i = 0; i < 20; i++) h.plugin.raiseInfo('echo', { info: 'after' });
    await collect();
    check(got === 0, 'a collected Create got events: ' + got);
    check(k.Test() >= 1, 'kernel alive');
  `, env));
  await t.test('a collected Kernel object gets no result', () => scenario(`
    const k1 = new Kernel(CONFIG);
    let k2 = new Kernel(CONFIG);
    k2 = null;
    await collect();
    for (let i = 0; i < 20; i++) h.kernel.reportTask({ taskerId: 100000 + i, returnInfo: 'ok', resultData: 'x' });
    await collect();
    check(k1.Test() >= 1, 'kernel alive');
  `, env));
});

test('a replacement that does not wait: a call in flight never reaches an object that is gone', TIMEOUT, async (t) => {
  const env = { KOVREN_LIBS_UNFRIENDLY: 'nonquiescent' };
  await t.test('an event in flight never reaches a collected Create', () => scenario(`
    const k = new Kernel(CONFIG);
    for (let round = 0; round < 5; round++) {
      let got = 0;
      let c = new Create('echo');
      new addon.GetCreate('echo').SubscribeInfo(() => { got++; });
      h.plugin.raiseInfoLater('echo', { info: 'in flight' }, 150);
      c = null;
      await collected('echo');
      await sleep(300);
      await collect();
    }
    check(k.Test() >= 1, 'kernel alive');
  `, env));
  await t.test('a result in flight never reaches a collected Kernel object', () => scenario(`
    const k1 = new Kernel(CONFIG);
    for (let round = 0; round < 5; round++) {
      let k2 = new Kernel(CONFIG);
      h.kernel.reportLater({ taskerId: 100000 + round, returnInfo: 'ok', resultData: 'x' }, 150);
      k2 = null;
      await collect();
      await sleep(300);
    }
    check(k1.Test() >= 1, 'kernel alive');
  `, env));
});

test('eight workers build a Create of one name at once: one wins, the others are told, nobody is deaf', TIMEOUT, () => scenario(`
  const { Worker } = require('node:worker_threads');
  const k = new Kernel(CONFIG);
  for (let round = 0; round < 4; round++) {
    const gate = new Int32Array(new SharedArrayBuffer(4));
    const workers = [];
    const outcomes = [];
    for (let i = 0; i < 8; i++) {
      const w = new Worker(${JSON.stringify(`
        const { workerData, parentPort } = require('node:worker_threads');
        const addon = require(${JSON.stringify(`${root}/index.js`)});
        Atomics.wait(workerData.gate, 0, 0);
        let c = null;
        try {
          c = new addon.Create('echo');
        } catch (e) {
          parentPort.postMessage({ lost: e.message });
        }
        if (c) {
          parentPort.postMessage({ won: true });
          let events = 0;
          c.SubscribeInfo(() => { events++; });
          c.DirectCall(1, 0, 'asked', (r) => {
            parentPort.postMessage({ answer: r.result_data });
          });
          parentPort.on('message', () => setTimeout(() => parentPort.postMessage({ events }), 100));
        }
      `)}, { eval: true, workerData: { gate } });
      w.on('message', (m) => outcomes.push(m));
      workers.push(exitOf(w, 'round ' + round + ': worker ' + i + ' to end'));
      workers[i].worker = w;
    }
    await sleep(200);
    Atomics.store(gate, 0, 1);
    Atomics.notify(gate, 0);
    const constructed = () => outcomes.filter((o) => o.won || o.lost).length;
    await until(() => constructed() === 8, 'every worker has built or been refused', 300);
    const won = outcomes.filter((o) => o.won);
    const lost = outcomes.filter((o) => o.lost);
    check(won.length === 1, 'round ' + round + ': ' + won.length + ' constructions won');
    check(lost.length === 7 && lost.every((o) => o.lost === 'JS_Create 实例 echo 已经存在！'),
      'round ' + round + ': losers told ' + JSON.stringify(lost.map((o) => o.lost)));
    // Every winner's call is answered (a deaf one never is).
    const answered = () => outcomes.filter((o) => o.answer === 'asked').length;
    await until(() => answered() >= won.length, 'every winner answered', 300)
      .catch(() => check(false, 'round ' + round + ': ' + answered() + ' of ' + won.length + ' winners answered'));
    if (won.length === 1) {
      h.plugin.raiseInfo('echo', { info: 'to the winner' });
      for (const p of workers) p.worker.postMessage('count');
      await until(() => outcomes.some((o) => 'events' in o), 'the winner counts its events', 300);
      check(outcomes.find((o) => 'events' in o).events === 1, 'the winner got the event');
    }
    for (const p of workers) p.worker.terminate();
    await Promise.all(workers);
    await collected('echo');
  }
  check(k.Test() >= 1, 'kernel alive');
`));

'use strict';
// Environment teardown while library threads keep calling back. One scenario
// per process (argv[2]); test/extra.js checks each one's exit code and that
// no signal ended it.
//
//   workers     many workers, several at a time, each with subscriptions fed
//               by the ticker every few tens of microseconds, streams of
//               tasks and held direct calls, terminated after a random short
//               delay; held calls raised after each termination        exit 0
//   worker-exit the same, but each worker ends itself with process.exit()  exit 0
//   main-exit   the main thread calls process.exit(7) while workers and the
//               main thread hold subscriptions, tasks and calls          exit 7
//   natural     everything ended by the script, then a natural exit      exit 0
//   worker-only only a worker ever loads the addon; the main thread never
//               does                                                    exit 0
const { Worker } = require('worker_threads');
const {
  indexPath, harnessPath, sized, config, task, sleep, within, check, figures, cores, prng,
} = require('./common');

const seed = Number(process.env.KOVREN_STRESS_SEED || Date.now() % 1000000);
const rnd = prng(seed);

// A worker: attaches to the main thread's ticker and echo, subscribes, keeps
// kernel threads busy with tasks, leaves held calls behind; `end` says how
// it ends on its own ('none': waits to be terminated, 'exit': process.exit).
function workerSource(end, ms) {
  return `
const { parentPort } = require('worker_threads');
const addon = require(${JSON.stringify(indexPath)});
const t = new addon.GetCreate('ticker');
const e = new addon.GetCreate('echo');
for (let i = 0; i < 3; i++) t.SubscribeInfo(() => {});
t.SubscribeData(() => {});
const kernel = new addon.Kernel(${JSON.stringify(config())});
for (let i = 0; i < 4; i++) e.DirectCall(i, 1, 'held', () => {});
const task = ${JSON.stringify(task())};
let n = 0;
function more() {
  for (let i = 0; i < 20; i++, n++) {
    kernel.AssignTask({ ...task, method_id: n % 8 ? 0 : 1, common_args: n % 8 ? 'w' + n : '30' }, () => {});
  }
  setImmediate(more);
}
more();
parentPort.postMessage('streaming');
${end === 'exit' ? `setTimeout(() => process.exit(3), ${ms});` : ''}
`;
}

function setUpMain() {
  const addon = require(indexPath);
  const h = require(harnessPath);
  h.reset();
  h.plugin.scriptAsync('echo', { mode: 'hold' });
  const kernel = new addon.Kernel(config());
  const ticker = new addon.Create('ticker');
  const echo = new addon.Create('echo');
  h.plugin.setTickerRate(30000); // a tick (info + data) about every 33 us
  return { addon, h, kernel, ticker, echo };
}

// Runs `total` workers, `parallel` at a time; each ends after a random
// delay of up to `maxMs` ms, by terminate() or by itself.
async function churn(env, total, parallel, end, maxMs, stats) {
  let started = 0;
  const one = async () => {
    while (started < total) {
      started++;
      const ms = Math.floor(rnd() * maxMs);
      const w = new Worker(workerSource(end, ms), { eval: true });
      w.on('error', (e) => check(false, `worker error ${e.message}`));
      const exited = new Promise((resolve) => w.once('exit', resolve));
      await within(new Promise((resolve) => { w.once('message', resolve); w.once('exit', resolve); }),
        `worker ${started} started`);
      if (end === 'none') {
        await sleep(ms);
        await within(w.terminate(), `worker ${started} teardown`);
      }
      const code = await within(exited, `worker ${started} exit`);
      stats.exitCodes[code] = (stats.exitCodes[code] || 0) + 1;
      // Held calls of workers that are gone, raised from a native thread.
      for (const id of env.h.plugin.heldCalls('echo')) {
        const out = env.h.plugin.raiseCall('echo', { callerId: id, resultData: 'late' });
        const k = out === undefined ? 'no receiver' : out === null ? 'accepted' : 'refused';
        stats.raised[k] = (stats.raised[k] || 0) + 1;
      }
      stats.workers++;
    }
  };
  await Promise.all(Array.from({ length: parallel }, one));
}

const parallel = Math.max(2, Math.min(6, cores - 1));

const scenarios = {
  async workers() {
    const env = setUpMain();
    const stats = { seed, workers: 0, parallel, exitCodes: {}, raised: {} };
    const total = Math.max(100, sized(150, 100));
    await churn(env, total, parallel, 'none', 30, stats);
    env.h.plugin.setTickerRate(0);
    figures('teardown-workers', stats);
    check(stats.workers >= 100, 'at least 100 workers');
  },

  async 'worker-exit'() {
    const env = setUpMain();
    const stats = { seed, workers: 0, parallel, exitCodes: {}, raised: {} };
    await churn(env, sized(40, 12), parallel, 'exit', 30, stats);
    env.h.plugin.setTickerRate(0);
    figures('teardown-worker-exit', stats);
    check(stats.exitCodes[3] === stats.workers, 'every worker ended with its own exit code');
  },

  async 'main-exit'() {
    const env = setUpMain();
    env.ticker.SubscribeInfo(() => {});
    env.echo.DirectCall(1, 1, 'held', () => {});
    for (let i = 0; i < 200; i++) env.kernel.AssignTask(task({ method_id: i % 4 ? 0 : 1, common_args: '50' }), () => {});
    const ws = [];
    for (let i = 0; i < parallel; i++) {
      const w = new Worker(workerSource('none', 0), { eval: true });
      ws.push(within(new Promise((resolve) => w.once('message', resolve)), `worker ${i} started`));
    }
    await Promise.all(ws);
    await sleep(10);
    figures('teardown-main-exit', { seed, workers: parallel });
    process.exit(7);
  },

  async natural() {
    const env = setUpMain();
    const n = env.ticker.SubscribeInfo(() => {});
    const m = env.ticker.SubscribeData(() => {});
    let results = 0;
    for (let i = 0; i < 500; i++) env.kernel.AssignTask(task({ common_args: `n${i}` }), () => { results++; });
    const reply = JSON.parse(env.echo.DirectCall(1, 1, 'held', () => { results++; }));
    const stats = { seed, workers: 0, parallel, exitCodes: {}, raised: {} };
    await churn(env, parallel * 2, parallel, 'none', 20, stats);
    env.ticker.UnsubscribeInfo(n);
    env.ticker.UnsubscribeData(m);
    env.h.plugin.raiseCall('echo', { callerId: reply.caller_id, resultData: 'done' });
    env.h.plugin.setTickerRate(0);
    process.on('exit', () => {
      figures('teardown-natural', { ...stats, results });
      if (results !== 501) { console.log(`FAIL ${results} of 501 results`); process.exitCode = 1; }
    });
  },

  async 'worker-only'() {
    const src = `
const { parentPort } = require('worker_threads');
const addon = require(${JSON.stringify(indexPath)});
const h = require(${JSON.stringify(harnessPath)});
h.reset();
const kernel = new addon.Kernel(${JSON.stringify(config())});
const ticker = new addon.Create('ticker');
h.plugin.setTickerRate(20000);
let events = 0;
const n = ticker.SubscribeInfo(() => {
  // Events queued before the unsubscription may still arrive after it.
  if (++events === 200) {
    ticker.UnsubscribeInfo(n);
    kernel.AssignTask(${JSON.stringify(task({ common_args: 'only' }))}, (r) => {
      h.plugin.setTickerRate(0);
      parentPort.postMessage({ events, result: r.result_data });
    });
  }
});
ticker.SubscribeData(() => {}); // left active: ends with the worker's environment
setTimeout(() => process.exit(0), 30000).unref();
`;
    // The worker loads the addon, subscribes, gets a task result, and is
    // terminated with a data subscription still active.
    const w = new Worker(src, { eval: true });
    const msg = await within(new Promise((resolve) => w.once('message', resolve)), 'the worker events and task result');
    await within(w.terminate(), 'the worker teardown');
    check(!Object.prototype.hasOwnProperty.call(require.cache, indexPath), 'the main thread never loaded the addon');
    figures('teardown-worker-only', msg);
    check(msg.events >= 200 && msg.result === 'only', 'the worker saw its events and its task result');
  },
};

const name = process.argv[2];
if (!scenarios[name]) {
  console.log(`FAIL unknown scenario ${name}`);
  process.exit(2);
}
scenarios[name]().catch((e) => { console.log(`FAIL ${e.stack}`); process.exitCode = 1; });

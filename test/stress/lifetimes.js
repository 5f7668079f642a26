'use strict';
// Object lifetimes while library threads call back (run with --expose-gc).
//
// Phase 1: Kernel, Create and GetCreate objects are built and dropped in a
// loop and collected. A Create's own work holds it: its calls are answered
// by plugin threads and its subscription ends just before the drop (the
// ticker publishes meanwhile); the handles' live subscriptions and held
// direct calls hold only the handles, so they go with the Create's
// collection (the calls are raised by a native thread after it is gone).
// The Kernel object goes once the tasks it still has on kernel threads are
// in, and every one of them is delivered.
// Phase 2: workers attach to a Create of the main thread with GetCreate,
// build their own Kernel and Create objects, start streams, tasks and held
// calls, and are terminated in the middle; the held calls are raised after.
//
// Each worker keeps at most WINDOW tasks in the kernel (one in eight waits
// 40 ms there), so that at its termination it leaves a bounded number behind
// whatever the machine: an unbounded stream leaves as many as the free cores
// let it assign, and the kernel then reports them for minutes.
//
// Checks: nothing crashes, every collected name becomes free again, memory
// stays bounded and the process exits by itself afterwards. Memory is
// measured after the warm-up rounds and after the run, each time once every
// task and call has been reported (the terminated workers' too) and freed
// memory went back to the system: bytes still allocated grow by less than
// ALLOCATED_SLACK_MB plus ALLOCATED_PER_ROUND_KB per round and per worker,
// resident memory stays below 2x + 50 MB of its level after warm-up.
const { Worker } = require('worker_threads');
const {
  indexPath, harnessPath, sized, config, task, gc, sleep, until, within, check, figures, prng,
  outstanding, settled, memoryNow,
} = require('./common');

const addon = require(indexPath);
const h = require(harnessPath);

const WINDOW = 100;
const ALLOCATED_SLACK_MB = 2;
const ALLOCATED_PER_ROUND_KB = 8;

function attachable(name) {
  try { new addon.GetCreate(name); return true; } catch (_) { return false; } // eslint-disable-line no-new
}

const seed = Number(process.env.KOVREN_STRESS_SEED || Date.now() % 1000000);
const rnd = prng(seed);
const stats = { seed, rounds: 0, workers: 0, raisedAfterGone: 0, raiseOutcomes: {}, taskCallbacks: 0, callCallbacks: 0, events: 0 };

function raiseHeld() {
  for (const id of h.plugin.heldCalls('echo')) {
    const out = h.plugin.raiseCall('echo', { callerId: id, returnCode: 0, resultData: 'late' });
    const k = out === undefined ? 'no receiver' : out === null ? 'accepted' : 'refused';
    stats.raiseOutcomes[k] = (stats.raiseOutcomes[k] || 0) + 1;
    stats.raisedAfterGone++;
  }
}

async function round() {
  let kernel = new addon.Kernel(config());
  let ticker = new addon.Create('ticker');
  let echo = new addon.Create('echo');
  let other = new addon.GetCreate('ticker');
  let otherEcho = new addon.GetCreate('echo');
  const own = ticker.SubscribeInfo(() => { stats.events++; });
  other.SubscribeData(() => { stats.events++; });
  let owed = 0;
  h.plugin.scriptAsync('echo', { mode: 'hold' });
  for (let i = 0; i < 5; i++) otherEcho.DirectCall(i, 0, 'held', () => { stats.callCallbacks++; });
  h.plugin.scriptAsync('echo', { mode: 'run' });
  for (let i = 0; i < 5; i++, owed++) echo.DirectCall(i, 0, 'answered', () => { stats.callCallbacks++; owed--; });
  for (let i = 0; i < 50; i++, owed++) {
    kernel.AssignTask(task({ method_id: i % 10 ? 0 : 1, common_args: i % 10 ? `x${i}` : '30' }),
      () => { stats.taskCallbacks++; owed--; });
  }
  await sleep(Math.floor(rnd() * 5));
  ticker.UnsubscribeInfo(own);
  kernel = ticker = echo = other = otherEcho = null; // eslint-disable-line no-unused-vars
  for (let i = 0; i < 400 && (attachable('ticker') || attachable('echo')); i++) {
    gc();
    await sleep(2);
  }
  check(!attachable('ticker') && !attachable('echo'), `round ${stats.rounds}: the Create objects were collected`);
  raiseHeld();
  await until(() => owed === 0, `round ${stats.rounds}: the results owed to the dropped Kernel and Create objects`)
    .catch(() => check(false, `round ${stats.rounds}: ${owed} results owed to dropped objects never arrived`));
  stats.rounds++;
}

const workerSource = `
const { parentPort } = require('worker_threads');
const addon = require(${JSON.stringify(indexPath)});
const cfg = ${JSON.stringify(config())};
const t = new addon.GetCreate('ticker');
for (let i = 0; i < 3; i++) t.SubscribeInfo(() => {});
t.SubscribeData(() => {});
const kernel = new addon.Kernel(cfg);
const echo = new addon.Create('echo');
for (let i = 0; i < 5; i++) echo.DirectCall(i, 0, 'held', () => {});
const task = ${JSON.stringify(task())};
let n = 0;
let inKernel = 0;
const reported = () => { inKernel--; };
function more() {
  for (let i = 0; i < 20 && inKernel < ${WINDOW}; i++, n++) {
    const s = kernel.AssignTask({ ...task, method_id: n % 8 ? 0 : 1, common_args: n % 8 ? 'w' + n : '40' }, reported);
    if (s.return_code === 0) inKernel++;
  }
  setImmediate(more);
}
more();
parentPort.postMessage('streaming');
`;

async function workerRound() {
  h.plugin.scriptAsync('echo', { mode: 'hold' });
  const w = new Worker(workerSource, { eval: true });
  const exited = new Promise((resolve) => w.once('exit', resolve));
  w.on('error', (e) => check(false, `worker error ${e.message}`));
  await within(new Promise((resolve) => w.once('message', resolve)), 'the worker streaming');
  await sleep(Math.floor(rnd() * 20));
  await within(w.terminate(), 'the worker teardown');
  await within(exited, 'the worker exit');
  h.plugin.scriptAsync('echo', { mode: 'run' });
  raiseHeld();
  for (let i = 0; i < 400 && attachable('echo'); i++) {
    gc();
    await sleep(2);
  }
  check(!attachable('echo'), 'the worker\'s Create was released with its environment');
  stats.workers++;
}

async function main() {
  h.reset();
  h.plugin.setTickerRate(5000);
  const t0 = Date.now();
  const rounds = sized(80, 12);
  const warm = Math.min(5, rounds);
  for (let i = 0; i < warm; i++) await round();
  await settled(h, 'the warm-up rounds\' tasks and calls');
  const warmMemory = await memoryNow(h);
  for (let i = warm; i < rounds; i++) await round();

  // The workers attach to this one.
  const keep = new addon.Kernel(config());
  const ticker = new addon.Create('ticker');
  const workers = sized(40, 8);
  for (let i = 0; i < workers; i++) await workerRound();
  h.plugin.setTickerRate(0);
  stats.leftByWorkers = outstanding(h);
  const t1 = Date.now();
  await settled(h, 'the terminated workers\' tasks');
  stats.settleMs = Date.now() - t1;
  const endMemory = await memoryNow(h);
  stats.ms = Date.now() - t0;
  stats.rssWarmMB = warmMemory.rssMB;
  stats.rssEndMB = endMemory.rssMB;
  stats.allocatedWarmMB = warmMemory.allocatedMB;
  stats.allocatedEndMB = endMemory.allocatedMB;
  figures('lifetimes', stats);
  const allowedMB = ALLOCATED_SLACK_MB + ((rounds - warm + workers) * ALLOCATED_PER_ROUND_KB) / 1024;
  check(endMemory.allocatedMB - warmMemory.allocatedMB < allowedMB,
    `allocated ${endMemory.allocatedMB} MB after the run, ${warmMemory.allocatedMB} MB after warm-up: grew by less than ${allowedMB.toFixed(2)} MB`);
  check(endMemory.rssMB < 2 * warmMemory.rssMB + 50, `RSS ${endMemory.rssMB} MB bounded by 2 x ${warmMemory.rssMB} + 50 MB`);
  void keep; void ticker;
}

main().catch((e) => { console.log(`FAIL ${e.stack}`); process.exitCode = 1; });

'use strict';
// Shared pieces of the stress scripts: the addon and harness from the build
// folder named by KOVREN_JS_BUILD_DIR, a kernel configuration hosting both
// local plugins, sizes scaled to the machine and to the sanitizer in use,
// bounded waits and the one-line figures every script prints.
//
// Memory is compared only once the work it waited for has ended (settled)
// and freed memory went back to the system (memoryNow): resident memory
// measured while the kernel still holds tasks counts their records, how many
// depends on the machine's free cores; and what the allocator keeps after a
// free depends on how many threads it gave arenas to.
//
// Every stress script runs in a child process of its own (test/extra.js
// starts it) and must end by itself with exit code 0; a failed check sets
// process.exitCode and prints "FAIL ...".
const os = require('os');
const path = require('path');
const v8 = require('v8');
const vm = require('vm');
const { within, polled } = require('../deadline');

const root = path.resolve(__dirname, '..', '..');
const indexPath = path.join(root, 'index.js');
const harnessPath = path.join(root, 'test', 'harness');

// KOVREN_STRESS_SCALE multiplies the iteration counts (default 1);
// KOVREN_SANITIZER (set by test/extra.js) shrinks them for the slow builds.
const scale = Math.max(0.01, Number(process.env.KOVREN_STRESS_SCALE || 1));
const sanitizer = process.env.KOVREN_SANITIZER || '';
const slowdown = sanitizer === 'thread' ? 10 : sanitizer === 'address' ? 3 : 1;
const cores = Math.max(1, os.cpus().length);

// n for a 15-core machine without sanitizer; fewer on fewer cores, fewer
// under a sanitizer, never less than `min`.
function sized(n, min = 1) {
  const cpu = Math.min(1, cores / 15);
  return Math.max(min, Math.round((n * scale * (0.25 + 0.75 * cpu)) / slowdown));
}

function config(over = {}) {
  return {
    work_path: '/tmp',
    local_cpu_thread: Math.max(2, Math.min(8, cores)),
    network_client: {
      work_thread: 1, data_length: 1024, con_timeout: 100, heart_check: 0,
      debug_infos: 0, max_msg_cache: 16, max_con_total: 1, clients: [],
    },
    plugins: [
      { work: true, name: 'echo', version: '1' },
      { work: true, name: 'ticker', version: '1' },
    ],
    ...over,
  };
}

function task(over = {}) {
  return {
    tasker_id: 0, method_id: 0, plugin_id: '', grain_size: 1, split_size: 1,
    timeout_wait: 5, serialize_type: 0, distribute_type: 0,
    common_args: '', custom_args: [], ...over,
  };
}

let gcFn = null;
function gc() {
  if (!gcFn) {
    v8.setFlagsFromString('--expose-gc');
    gcFn = vm.runInNewContext('gc');
  }
  gcFn();
}

const turn = () => new Promise((resolve) => setImmediate(resolve));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Bounded wait: polls `pred` up to `rounds` times.
async function until(pred, what, rounds = 2000, ms = 5) {
  for (let i = 0; i < rounds; i++) {
    if (pred()) return;
    await sleep(ms);
  }
  throw new Error(`gave up waiting for ${what}`);
}

// Seeded PRNG (mulberry32).
function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const failures = [];
function check(ok, what) {
  if (!ok) {
    failures.push(what);
    console.log(`FAIL ${what}`);
    process.exitCode = 1;
  }
  return ok;
}

function figures(name, obj) {
  console.log(`FIGURES ${name} ${JSON.stringify(obj)}`);
}

const rssMB = () => Math.round((process.memoryUsage().rss / 1048576) * 10) / 10;

// What the addon still has outstanding in the whole process, from its test
// hooks and the harness: tasks in a Kernel object's pending map or kept for
// their Taskers (the kernel still owes their reports), direct calls waiting,
// and calls the harness's plugins hold.
function outstanding(h) {
  const c = h.counts().total;
  return {
    pendingTasks: c.pendingTasks, keptTaskers: c.keptTaskers, pendingCalls: c.pendingCalls,
    heldCalls: h.plugin.heldCalls('echo').length + h.plugin.heldCalls('ticker').length,
  };
}

// Waits (with the tests' deadline) until nothing is outstanding (see
// outstanding), or fails naming `what` and what was left.
async function settled(h, what) {
  const idle = () => Object.values(outstanding(h)).every((n) => n === 0);
  await polled(idle, () => `${what} to end (left: ${JSON.stringify(outstanding(h))})`, { everyMs: 5 });
}

// Memory as the checks compare it: after collection (finalizers run on a
// later turn) and after the allocator gave freed memory back where it can.
// allocatedMB: bytes allocated and not freed, every thread's (no allocator
// keeping and no page sharing in it); rssMB: resident memory, which also
// holds the V8 heaps and the pages a freed block shares with a live one.
async function memoryNow(h) {
  gc();
  await sleep(20);
  gc();
  await sleep(20);
  h.allocator.release();
  return { rssMB: rssMB(), allocatedMB: Math.round((h.allocator.inUse() / 1048576) * 100) / 100 };
}

module.exports = {
  root, indexPath, harnessPath, scale, sanitizer, cores, sized, config, task,
  gc, turn, sleep, until, within, prng, check, failures, figures, rssMB,
  outstanding, settled, memoryNow,
};

'use strict';
// A small representative run for the leak check (test/sanitize/leaks.js runs
// it under valgrind): tasks (asynchronous, synchronous, cancelled), direct
// calls, subscriptions with events, Kernel and Create objects collected (one
// with tasks of a worker still pending, whose records are kept for their
// Taskers until reported), and a worker that attaches, streams and is
// terminated with calls and a TestAsync callback still waiting. Ends by
// itself.
const { Worker } = require('worker_threads');
const { indexPath, harnessPath, config, task, gc, sleep } = require('../stress/common');

const addon = require(indexPath);
const h = require(harnessPath);

async function main() {
  h.reset();
  h.plugin.setTickerRate(0);
  const kernel = new addon.Kernel(config({ local_cpu_thread: 2 }));
  kernel.TestAsync(() => {});
  let left = 0;
  for (let i = 0; i < 50; i++) {
    left++;
    const s = kernel.AssignTask(task({ common_args: `a${i}` }), () => { left--; });
    if (i % 10 === 0) kernel.CancelTask(s.tasker_id);
  }
  kernel.AssignTask(task({ common_args: 'sync' }));
  const echo = new addon.Create('echo');
  for (let i = 0; i < 20; i++) {
    left++;
    echo.DirectCall(i, 1, 'call', () => { left--; });
  }
  echo.DirectCall(1, 1, 'sync');
  const ticker = new addon.Create('ticker');
  const n = ticker.SubscribeInfo(() => {});
  const m = new addon.GetCreate('ticker').SubscribeData(() => {});
  h.plugin.publish('ticker', { threads: 2, perThread: 50, kind: 'info', info: 'x' });
  h.plugin.publish('ticker', { threads: 2, perThread: 50, kind: 'data', data: 'yy' });
  for (let i = 0; i < 2000 && left > 0; i++) await sleep(5);
  ticker.UnsubscribeInfo(n);
  ticker.UnsubscribeData(m);
  console.log(`tasks, calls and events done, ${left} left`);

  // The worker is terminated with direct calls still pending on this
  // thread's echo binding and its TestAsync registered: their callbacks
  // outlive the worker's environment, and are reported (the calls) or let
  // go of (TestAsync) only after it is gone.
  h.plugin.scriptAsync('echo', { mode: 'hold' });
  const w = new Worker(`
    const { parentPort } = require('worker_threads');
    const addon = require(${JSON.stringify(indexPath)});
    const t = new addon.GetCreate('ticker');
    t.SubscribeInfo(() => {});
    const g = new addon.GetCreate('echo');
    for (let i = 0; i < 3; i++) g.DirectCall(i, 1, 'held', () => {});
    const k = new addon.Kernel(${JSON.stringify(config({ local_cpu_thread: 2 }))});
    // Registered after the object's only task was reported, so it waits.
    k.AssignTask(${JSON.stringify(task({ common_args: 'w' }))}, () => {
      k.TestAsync(() => {});
      parentPort.postMessage('done');
    });
  `, { eval: true });
  await new Promise((resolve) => w.once('message', resolve));
  h.plugin.publish('ticker', { threads: 1, perThread: 20, kind: 'info', info: 'z' });
  await w.terminate();
  h.plugin.scriptAsync('echo', { mode: 'run' });
  const late = h.plugin.heldCalls('echo').map((id) => h.plugin.raiseCall('echo', { callerId: id }));
  const calls = h.counts().total.pendingCalls;
  if (late.length !== 3 || calls !== 0) {
    console.log(`FAIL the worker's calls: ${late.length} held, ${calls} still pending after their reports`);
    process.exitCode = 1;
  }
  console.log('worker done');

  // A Kernel object collected with tasks still pending: their records are
  // kept for their Taskers (the other object keeps the kernel) until the
  // kernel reports them, then freed. The tasks come from a worker through
  // GetKernel(), so they do not hold the object (work from another
  // environment cannot), and the worker ends by itself once they go with it.
  // The kernel holds the tasks until they are reported here, so the
  // collection comes first however slow the run.
  h.kernel.scriptAssign({ mode: 'hold' });
  let k2 = new addon.Kernel(config());
  const assigner = new Worker(`
    const { parentPort } = require('worker_threads');
    const addon = require(${JSON.stringify(indexPath)});
    for (let i = 0; i < 3; i++) addon.GetKernel().AssignTask(${JSON.stringify(task())}, () => {});
    parentPort.postMessage('assigned');
  `, { eval: true });
  await new Promise((resolve) => assigner.once('message', resolve));
  k2 = null; // eslint-disable-line no-unused-vars
  let keptSeen = 0;
  for (let i = 0; i < 400 && keptSeen < 3; i++) {
    gc();
    await sleep(5);
    keptSeen = Math.max(keptSeen, h.counts().total.keptTaskers);
  }
  h.kernel.scriptAssign({ mode: 'run' });
  for (const id of h.kernel.heldTasks()) h.kernel.reportTask({ taskerId: id });
  for (let i = 0; i < 400 && h.counts().total.keptTaskers !== 0; i++) await sleep(5);
  const kept = h.counts().total.keptTaskers;
  if (keptSeen === 0 || kept !== 0) {
    console.log(`FAIL the kept-record path: ${keptSeen} kept at most, ${kept} still kept`);
    process.exitCode = 1;
  }
  console.log(`workload done, ${left} left, ${keptSeen} records kept and freed`);
  void echo;
}

main().catch((e) => { console.log(`FAIL ${e.stack}`); process.exitCode = 1; });

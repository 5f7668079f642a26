'use strict';
// Events under churn. Native producer threads (harness publish, several
// threads per burst) publish info and data events through the "echo" plugin
// while worker threads subscribe and unsubscribe in a loop through GetCreate
// and the main thread subscribes and unsubscribes between bursts.
//
// Why the check is exact: publishing happens in numbered bursts, one at a
// time (publish starts its threads and joins them). Two shared counters,
// `started` and `ended`, are bumped by the main thread around each burst.
// Event i of producer thread t in burst b carries call = i, func = t and the
// burst number (in the info text for info bursts, as the data size minus one
// for data bursts; bursts alternate info and data). For each subscription
// the subscriber records
//   e0 = ended   read before the subscribe call,
//   s  = started read after the subscribe call returned,
//   e  = ended   read before the unsubscribe call,
//   s1 = started read after the unsubscribe call returned.
// Then, for the bursts of the subscription's stream:
//   b <  e0     finished before it existed: no event may arrive;
//   s <= b < e  ran entirely while it was active: every event exactly once;
//   b >= s1     began after it ended: no event may arrive;
//   otherwise   overlapped a subscribe or unsubscribe: any subset.
// In every case, per burst and producer thread, call numbers must arrive
// strictly increasing (no duplicates, producer order kept) and in range.
// After the last burst every subscriber waits until its deliveries go quiet
// (events queued before an unsubscription may still arrive), then checks.
//
// Then a flood: a subscriber that takes 1 ms per event is handed a backlog
// of events at once, and while it is worked off, task and call results are
// issued from timers and a chain of immediates runs. Every event and result
// must arrive exactly once; how long each result waited and the longest gap
// between two loop turns are printed as figures (not judged: timing).
const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');
const {
  indexPath, harnessPath, sized, config, sleep, turn, within, check, figures, cores, prng,
} = require('./common');

const addon = require(indexPath);

function newSub(kind, n, e0, s) {
  return { kind, n, e0, s, e: -1, s1: -1, bursts: new Map(), bad: 0 };
}

// Records one event of burst b from producer t with sequence number call.
function record(sub, b, t, call, threads, perThread) {
  let per = sub.bursts.get(b);
  if (!per) {
    per = { last: new Int32Array(threads).fill(-1), count: 0 };
    sub.bursts.set(b, per);
  }
  if (t < 0 || t >= threads || call < 0 || call >= perThread || call <= per.last[t]) {
    sub.bad++;
    return;
  }
  per.last[t] = call;
  per.count++;
}

function verify(sub, kinds, threads, perThread, out) {
  if (sub.bad) out.push(`${sub.kind} #${sub.n}: ${sub.bad} events out of order, duplicated or out of range`);
  for (const [b, per] of sub.bursts) {
    if (kinds[b] !== sub.kind) out.push(`${sub.kind} #${sub.n}: event of a ${kinds[b]} burst`);
    if (b < sub.e0) out.push(`${sub.kind} #${sub.n}: burst ${b} ended before subscribing, got ${per.count}`);
    if (b >= sub.s1) out.push(`${sub.kind} #${sub.n}: burst ${b} began after unsubscribing, got ${per.count}`);
  }
  let exact = 0;
  for (let b = sub.s; b < sub.e; b++) {
    if (kinds[b] !== sub.kind) continue;
    exact++;
    const per = sub.bursts.get(b);
    const got = per ? per.count : 0;
    if (got !== threads * perThread) out.push(`${sub.kind} #${sub.n}: burst ${b} while active, got ${got} of ${threads * perThread}`);
  }
  return exact;
}

// Subscribing and unsubscribing through one handle (Create or GetCreate).
function subscriber(handle, ctrl, threads, perThread) {
  const subs = [];
  let received = 0;
  function subscribe(kind) {
    const e0 = Atomics.load(ctrl, 1);
    let sub = null;
    const n = kind === 'info'
      ? handle.SubscribeInfo((ev) => {
        received++;
        record(sub, Number(ev.info.slice(1)), ev.func, ev.call, threads, perThread);
      })
      : handle.SubscribeData((ev) => {
        received++;
        record(sub, ev.size - 1, ev.func, ev.call, threads, perThread);
      });
    sub = newSub(kind, n, e0, Atomics.load(ctrl, 0));
    subs.push(sub);
    return sub;
  }
  function unsubscribe(sub) {
    sub.e = Atomics.load(ctrl, 1);
    if (sub.kind === 'info') handle.UnsubscribeInfo(sub.n);
    else handle.UnsubscribeData(sub.n);
    sub.s1 = Atomics.load(ctrl, 0);
  }
  async function quiet() {
    let last = -1;
    for (let k = 0; k < 200; k++) {
      if (received === last) return;
      last = received;
      await sleep(50);
    }
  }
  function results(kinds) {
    const problems = [];
    let exact = 0;
    for (const sub of subs) exact += verify(sub, kinds, threads, perThread, problems);
    return { subscriptions: subs.length, exactWindows: exact, received, problems: problems.slice(0, 20), problemCount: problems.length };
  }
  return { subscribe, unsubscribe, quiet, results };
}

async function workerMain() {
  const { ctrl: sab, threads, perThread, seed } = workerData;
  const ctrl = new Int32Array(sab);
  const rnd = prng(seed);
  const handle = new addon.GetCreate('echo');
  const me = subscriber(handle, ctrl, threads, perThread);
  const whole = [me.subscribe('info'), me.subscribe('data')];
  parentPort.postMessage({ ready: true });
  let open = [];
  while (Atomics.load(ctrl, 2) === 0) {
    if (open.length < 3) open.push(me.subscribe(rnd() < 0.5 ? 'info' : 'data'));
    if (rnd() < 0.5) await turn();
    else await sleep(Math.floor(rnd() * 4));
    if (open.length && rnd() < 0.6) me.unsubscribe(open.splice(Math.floor(rnd() * open.length), 1)[0]);
  }
  for (const sub of [...open, ...whole]) me.unsubscribe(sub);
  open = [];
  await me.quiet();
  parentPort.postMessage({ done: true, kinds: null });
  parentPort.once('message', (kinds) => {
    parentPort.postMessage({ results: me.results(kinds) });
  });
}

async function main() {
  const h = require(harnessPath);
  h.reset();
  h.plugin.setTickerRate(0);
  const kernel = new addon.Kernel(config());
  const echo = new addon.Create('echo');
  const seed = Number(process.env.KOVREN_STRESS_SEED || Date.now() % 1000000);
  const rnd = prng(seed);
  const bursts = sized(240, 20);
  const threads = Math.max(2, Math.min(6, cores));
  const perThread = sized(200, 40);
  const workers = Math.max(2, Math.min(4, cores - 1));
  const ctrl = new Int32Array(new SharedArrayBuffer(12));
  const kinds = [];
  const t0 = Date.now();

  const ws = [];
  for (let i = 0; i < workers; i++) {
    const w = new Worker(__filename, { workerData: { ctrl: ctrl.buffer, threads, perThread, seed: seed + i + 1 } });
    const entry = { w, msgs: [] };
    entry.ready = new Promise((resolve) => w.on('message', (m) => { entry.msgs.push(m); if (m.ready) resolve(); }));
    entry.exit = new Promise((resolve) => w.on('exit', resolve));
    w.on('error', (e) => check(false, `worker error ${e.stack}`));
    ws.push(entry);
  }
  await Promise.all(ws.map((e, i) => within(e.ready, `worker ${i} subscribed`)));

  const me = subscriber(echo, ctrl, threads, perThread);
  const mine = [];
  let published = 0;
  for (let b = 0; b < bursts; b++) {
    // The main thread's own subscriptions change only between bursts.
    if (rnd() < 0.3) mine.push(me.subscribe(rnd() < 0.5 ? 'info' : 'data'));
    if (mine.length && rnd() < 0.3) me.unsubscribe(mine.splice(Math.floor(rnd() * mine.length), 1)[0]);
    const kind = b % 2 ? 'data' : 'info';
    kinds[b] = kind;
    Atomics.add(ctrl, 0, 1);
    const out = h.plugin.publish('echo', {
      threads, perThread, kind, info: `b${b}`, data: Buffer.alloc(b + 1),
    });
    Atomics.add(ctrl, 1, 1);
    published += out.calls;
    check(out.calls === threads * perThread && out.thrown === 0, `burst ${b}: ${JSON.stringify(out)}`);
    if (b % 4 === 3) await turn();
  }
  Atomics.store(ctrl, 2, 1);
  for (const sub of mine) me.unsubscribe(sub);
  await me.quiet();

  const totals = { subscriptions: 0, exactWindows: 0, received: 0, problems: 0 };
  const add = (r, who) => {
    totals.subscriptions += r.subscriptions;
    totals.exactWindows += r.exactWindows;
    totals.received += r.received;
    totals.problems += r.problemCount;
    for (const p of r.problems) console.log(`FAIL ${who}: ${p}`);
    check(r.problemCount === 0, `${who}: ${r.problemCount} problems`);
  };
  add(me.results(kinds), 'main');
  for (const [i, e] of ws.entries()) {
    const done = e.msgs.find((m) => m.done) ? Promise.resolve()
      : new Promise((resolve) => e.w.on('message', (m) => { if (m.done) resolve(); }));
    await within(done, `worker ${i} done with its subscriptions`);
    const res = new Promise((resolve) => e.w.on('message', (m) => { if (m.results) resolve(m.results); }));
    e.w.postMessage(kinds);
    add(await within(res, `worker ${i}'s results`), `worker ${i}`);
    await within(e.exit, `worker ${i}'s exit`);
  }
  figures('events', {
    seed, bursts, producerThreads: threads, perThread, published, workers, ...totals, ms: Date.now() - t0,
  });
  check(totals.exactWindows > 0, 'some subscriptions were active over whole bursts');
  await flood(h, kernel, new addon.Create('ticker'), echo);
}

// The flood phase (see the top). `echo` and `ticker` are this thread's
// bindings of the two plugins.
async function flood(h, kernel, ticker, echo) {
  const events = sized(1500, 200);
  const results = sized(20, 6);
  let delivered = 0;
  const n = ticker.SubscribeInfo(() => {
    delivered++;
    const end = process.hrtime.bigint() + 1000000n;
    while (process.hrtime.bigint() < end);
  });
  const now = () => Number(process.hrtime.bigint()) / 1e6;
  const latencies = { task: [], call: [] };
  const arrived = { task: 0, call: 0 };
  const t0 = now();
  h.plugin.publish('ticker', { threads: 1, perThread: events, kind: 'info', info: 'flood' });
  // Loop turns: the longest gap between two immediates while the backlog lasts.
  let lastTurn = now();
  let maxGap = 0;
  let turns = 0;
  const spinTurns = () => {
    const t = now();
    maxGap = Math.max(maxGap, t - lastTurn);
    lastTurn = t;
    turns++;
    if (delivered < events) setImmediate(spinTurns);
  };
  setImmediate(spinTurns);
  // Results issued from timers spread over the backlog.
  const span = events * 0.8;
  for (let i = 0; i < results; i++) {
    setTimeout(() => {
      const issued = now();
      const t = { tasker_id: 0, method_id: 0, plugin_id: '', grain_size: 1, split_size: 1,
        timeout_wait: 5, serialize_type: 0, distribute_type: 0, common_args: 'flood', custom_args: [] };
      kernel.AssignTask(t, () => { arrived.task++; latencies.task.push(now() - issued); });
      echo.DirectCall(1, 2, 'flood', () => { arrived.call++; latencies.call.push(now() - issued); });
    }, (span * i) / results);
  }
  const deadline = Date.now() + events * 20 + 30000;
  while (delivered < events || arrived.task < results || arrived.call < results) {
    if (Date.now() > deadline) break;
    await sleep(20);
  }
  ticker.UnsubscribeInfo(n);
  check(delivered === events, `flood: ${delivered} of ${events} events delivered`);
  check(arrived.task === results && arrived.call === results,
    `flood: ${arrived.task} task and ${arrived.call} call results of ${results} each arrived`);
  await sleep(100);
  check(delivered === events && arrived.task === results && arrived.call === results, 'flood: nothing arrived twice');
  const stat = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length ? { median: +s[s.length >> 1].toFixed(2), max: +s[s.length - 1].toFixed(2) } : null;
  };
  figures('events-flood', {
    events, msPerEvent: 1, results, backlogMs: Math.round(now() - t0),
    taskLatencyMs: stat(latencies.task), callLatencyMs: stat(latencies.call),
    loopTurns: turns, maxLoopTurnGapMs: +maxGap.toFixed(2),
  });
}

if (isMainThread) main().catch((e) => { console.log(`FAIL ${e.stack}`); process.exitCode = 1; });
else workerMain().catch((e) => { console.log(`FAIL worker ${e.stack}`); process.exitCode = 1; });

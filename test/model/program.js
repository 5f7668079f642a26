'use strict';
// One model program in this process (run with --expose-gc): generates the
// program of `--seed S`, runs its steps in the main thread and in worker
// threads, scripts the library builds through the test harness around them,
// feeds every answer and every callback to the reference model, and prints
// "FAIL ..." for each rule broken. It then prints "WORK DONE", lets go of
// everything and must end by itself (test/model/run.js times that), or, for
// a program that ends with process.exit, exits with code 7 while work is
// still pending.
const path = require('path');
const { Worker } = require('worker_threads');
const common = require('./common');
const { generate } = require('./generate');
const { Agent } = require('./agent');
const { Model } = require('./model');
const { within } = require('../deadline');

const seed = Number(process.argv[process.argv.indexOf('--seed') + 1]);
if (!Number.isInteger(seed) || !process.argv.includes('--seed')) {
  console.log('FAIL usage: node --expose-gc test/model/program.js --seed S');
  process.exit(2);
}
// Waits for owed callbacks are bounded by this (longer under a sanitizer).
const settleMs = Number(process.env.KOVREN_MODEL_SETTLE_MS || 10000);
// KOVREN_MODEL_TRACE=1 prints every step with its time.
const trace = process.env.KOVREN_MODEL_TRACE === '1';

const addon = require(common.indexPath);
const h = require(common.harnessPath);
const model = new Model();
const steps = generate(seed);
steps.forEach((s, i) => {
  s.n = i;
  if (s.op === 'par') s.steps.forEach((p, j) => { p.n = `${i}.${j}`; });
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const turn = () => new Promise((resolve) => setImmediate(resolve));

function deliver(env, rec) {
  try {
    if (rec.kind === 'task') model.taskDelivered(env, rec);
    else if (rec.kind === 'call') model.callDelivered(env, rec);
    else model.subDelivered(env, rec);
  } catch (e) {
    model.fail(`model error on a delivery: ${e.stack}`);
  }
}

const main = new Agent(addon, (rec) => deliver(0, rec));
const barrier = new Int32Array(new SharedArrayBuffer(4 * 64));
let parSlot = 0;
const workers = new Map(); // env -> { worker, waiting: Map, exited, code, ready }
let nextMsg = 1;

function spawn(env) {
  const worker = new Worker(path.join(__dirname, 'worker.js'), { workerData: { barrier: barrier.buffer } });
  const w = { worker, waiting: new Map(), code: null, finished: null };
  let started;
  const up = new Promise((resolve) => { started = resolve; });
  w.exited = new Promise((resolve) => {
    worker.once('exit', (code) => {
      w.code = code;
      model.envEnded(env);
      for (const r of w.waiting.values()) r({ error: 'environment ended' });
      w.waiting.clear();
      started();
      resolve(code);
    });
  });
  worker.on('error', (e) => model.fail(`environment ${env} threw: ${e && e.stack}`));
  worker.on('message', (m) => {
    if (m.type === 'delivery') deliver(env, m.rec);
    else if (m.type === 'started') started();
    else if (m.type === 'finished' && w.finished) w.finished();
    else if (m.type === 'ready' || m.type === 'done') {
      const r = w.waiting.get(`${m.type}${m.id}`);
      if (r) { w.waiting.delete(`${m.type}${m.id}`); r(m.outcome); }
    }
  });
  workers.set(env, w);
  return within(up, `environment ${env} started`);
}

function expect(env, kind, id) {
  const w = workers.get(env);
  return within(new Promise((resolve) => w.waiting.set(`${kind}${id}`, resolve)),
    `environment ${env}: the '${kind}' answer to message ${id}`);
}

async function runIn(env, step) {
  if (env === 0) return main.run(step);
  if (!model.envAlive(env)) return { error: 'environment ended' };
  const id = nextMsg++;
  const done = expect(env, 'done', id);
  workers.get(env).worker.postMessage({ type: 'step', id, step });
  return done;
}

// Harness scripting around one task or call; the libraries' behaviour is
// process-wide, so steps that script it never run in parallel groups.
function scriptTask(step) {
  const k = h.kernel;
  if (step.mode === 'hold') k.scriptAssign({ mode: 'hold' });
  else if (step.mode === 'refuse') k.scriptAssign({ mode: 'refuse', code: -7, text: 'busy' });
  else if (step.mode === 'inline') {
    k.scriptAssign({
      mode: 'report', code: 0, text: 'task accepted',
      report: { a: 0, c: 1, d: -1, serializeType: 0, returnCode: 4, returnInfo: 'inline', resultData: step.token },
    });
  }
}
function scriptCall(step) {
  const p = h.plugin;
  if (step.mode === 'hold') p.scriptAsync(step.name, { mode: 'hold' });
  else if (step.mode === 'refuse') p.scriptAsync(step.name, { mode: 'refuse', code: -5 });
  else if (step.mode === 'inline') {
    p.scriptAsync(step.name, {
      mode: 'report', code: 0,
      report: { func: 3, serializeType: 0, reserved: 0, returnCode: 4, returnInfo: 'inline', resultData: step.token },
    });
  }
}
function unscript() {
  h.kernel.scriptAssign({ mode: 'run' });
  for (const name of ['echo', 'ticker']) h.plugin.scriptAsync(name, { mode: 'run' });
}

async function scripted(script, step) {
  script(step);
  const out = await runIn(step.env, step);
  unscript();
  return out;
}

// Whether the step's own object is one the program still holds.
const ON_OBJECT = new Set(['drop', 'task', 'cancel', 'call', 'sub', 'unsub']);
function usable(step) {
  if (step.env !== undefined && !model.envAlive(step.env)) return false;
  if (!ON_OBJECT.has(step.op) || step.obj === null) return true;
  return model.exists(step.obj) && model.objs.get(step.obj).env === step.env;
}

const byTaskerId = () => new Map([...model.tasks.values()].filter((t) => t.accepted).map((t) => [t.taskerId, t]));
const byCallerId = () => new Map([...model.calls.values()].filter((c) => c.accepted).map((c) => [c.callerId, c]));

function raise(step) {
  const seq = step.seq;
  const payload = { info: `r${seq}`, data: Buffer.alloc(100 + seq) };
  let keys;
  let out;
  try {
    if (step.bulk) {
      keys = [];
      for (let t = 0; t < step.bulk.threads; t++) for (let i = 0; i < step.bulk.perThread; i++) keys.push(`${seq}:${t}:${i}`);
      out = h.plugin.publish(step.name, { ...step.bulk, kind: step.kind, ...payload });
    } else {
      keys = [`${seq}`];
      out = step.kind === 'info'
        ? h.plugin.raiseInfo(step.name, { call: seq, func: 0, form: 7, type: 1, info: payload.info })
        : h.plugin.raiseData(step.name, { call: seq, func: 0, form: 7, type: 2, data: payload.data });
    }
  } catch (e) {
    out = { error: e.message };
  }
  model.raised(step, keys, out);
}

async function parallel(group) {
  const live = group.filter(usable);
  for (const s of live) if (s.op === 'drop') model.drop(s);
  const names = new Set(live.filter((s) => s.op === 'create').map((s) => s.name));
  const before = new Map(['echo', 'ticker'].map((n) => [n, model.beforeCreate(n)]));
  const slot = parSlot++ % barrier.length;
  Atomics.store(barrier, slot, 0);
  const done = [];
  const ready = [];
  for (const s of live) {
    if (s.env === 0) continue;
    const id = nextMsg++;
    ready.push(expect(s.env, 'ready', id));
    done.push(expect(s.env, 'done', id).then((out) => ({ step: s, out })));
    workers.get(s.env).worker.postMessage({ type: 'par', id, step: s, slot });
  }
  await Promise.all(ready);
  Atomics.store(barrier, slot, 1);
  Atomics.notify(barrier, slot);
  const own = live.find((s) => s.env === 0);
  if (own) done.push(Promise.resolve({ step: own, out: main.run(own) }));
  const results = await Promise.all(done);
  for (const name of names) {
    model.creates(results.filter((r) => r.step.op === 'create' && r.step.name === name), before.get(name));
  }
  let kernels = 0;
  for (const { step, out } of results) {
    if (step.op === 'kernel') { model.kernel(step, out); kernels++; }
    if (step.op === 'getCreate') model.getCreate(step, out, before.get(step.name), !names.has(step.name));
  }
  if (kernels > 1) model.current = null; // which one came last is not known
}

async function runStep(step) {
  switch (step.op) {
    case 'spawn':
      model.envs.set(step.env, 'alive');
      await spawn(step.env);
      return;
    case 'terminate': {
      if (!model.envAlive(step.env)) return;
      model.envEnding(step.env);
      const w = workers.get(step.env);
      const p = w.worker.terminate();
      if (step.wait) await within(p.then(() => w.exited), `step ${step.n}: environment ${step.env} terminated`);
      return;
    }
    case 'selfExit': {
      if (!model.envAlive(step.env)) return;
      model.envEnding(step.env);
      const w = workers.get(step.env);
      w.worker.postMessage({ type: 'exit', code: step.code });
      const code = await within(w.exited, `step ${step.n}: environment ${step.env} exited by itself`);
      if (code !== step.code) model.fail(`step ${step.n}: worker ${step.env} exited with ${code}, expected ${step.code}`);
      return;
    }
    case 'par': await parallel(step.steps); return;
    case 'ticker': h.plugin.setTickerRate(step.rate); return;
    case 'pause': await sleep(step.ms); return;
    case 'probe': {
      let held;
      try {
        held = h.kernel.readHeld();
      } catch (e) {
        model.fail(`step ${step.n}: reading the Taskers the kernel holds threw ${e.message}`);
        return;
      }
      model.probe(step, held);
      return;
    }
    case 'raise': raise(step); return;
    case 'report': {
      const ids = byTaskerId();
      const held = new Set(h.kernel.heldTasks());
      // Only tasks still held, and the latest with their id (the library may
      // hand out a reported id again).
      const ts = step.tasks.map((tok) => model.tasks.get(tok)).filter((t) => t && t.accepted && held.has(t.taskerId) &&
        ids.get(t.taskerId) === t && !t.got.length && t.cancel !== 'issued' && t.resolved === null);
      if (!ts.length) return;
      if (ts.length === 1) {
        const t = ts[0];
        const out = h.kernel.reportTask({
          taskerId: t.taskerId, a: 0, c: 1, d: -1, serializeType: 0, returnCode: 5, returnInfo: 'held', resultData: t.token,
        });
        model.reported(t, 'report', out);
        return;
      }
      const out = h.kernel.reportTasks({
        ids: ts.map((t) => t.taskerId), threads: step.threads, a: 0, c: 1, d: -1, serializeType: 0,
        returnCode: 5, returnInfo: 'held', resultData: 'bulk',
      });
      // As for one report: with ids shared, a report may find its id's entry
      // gone (a later task of the same object under the id, then refused).
      const sure = ts.filter((t) => model.taskOwed(t)).length;
      if (out.thrown > ts.length - sure) model.fail(`step ${step.n}: reporting ${ts.length} held tasks (${sure} of held Kernels) threw ${JSON.stringify(out.texts)}`);
      for (const t of ts) model.reported(t, 'report', null);
      return;
    }
    case 'raiseCall': {
      const c = model.calls.get(step.call);
      if (!c || !c.accepted || c.got.length || c.resolved !== null || byCallerId().get(c.callerId) !== c ||
        !h.plugin.heldCalls(step.name).includes(c.callerId)) return;
      const out = h.plugin.raiseCall(step.name, {
        callerId: c.callerId, func: 3, serializeType: 0, reserved: 0, returnCode: 5, returnInfo: 'held', resultData: c.token,
      });
      model.raisedCall(c, 'raise', out);
      return;
    }
    default: break;
  }
  if (!usable(step)) return;
  switch (step.op) {
    case 'kernel': model.kernel(step, await runIn(step.env, step)); return;
    case 'badKernel': model.badKernel(step, await runIn(step.env, step)); return;
    case 'create': {
      const before = model.beforeCreate(step.name);
      model.creates([{ step, out: await runIn(step.env, step) }], before);
      return;
    }
    case 'getCreate': {
      const before = model.beforeCreate(step.name);
      model.getCreate(step, await runIn(step.env, step), before);
      return;
    }
    case 'drop': model.drop(step); await runIn(step.env, step); return;
    case 'gc': await runIn(step.env, step); return;
    case 'task': {
      // The id of an earlier task, when the program reuses one (0 draws a
      // fresh id).
      if (step.reuseOf) {
        const prior = model.tasks.get(step.reuseOf);
        step.taskerId = prior && prior.accepted ? prior.taskerId : 0;
      }
      model.task(step, await scripted(scriptTask, step));
      return;
    }
    case 'cancel': {
      const t = model.tasks.get(step.task);
      if (!t || !t.accepted) return;
      model.cancel(step, await runIn(step.env, { ...step, taskerId: t.taskerId }));
      return;
    }
    case 'call': model.call(step, await scripted(scriptCall, step)); return;
    case 'sub': model.sub(step, await runIn(step.env, step)); return;
    case 'unsub': {
      const s = model.subs.get(step.sub);
      if (!s || !s.active) return;
      model.unsub(step, await runIn(step.env, { ...step, number: s.number }));
      return;
    }
    default: model.fail(`unknown step ${step.op}`);
  }
}

// Resolves everything still held, waits for what is owed, ends every
// subscription that can still be reached.
async function settle() {
  h.plugin.setTickerRate(0);
  unscript();
  const tasks = byTaskerId();
  for (const id of h.kernel.heldTasks()) {
    const out = h.kernel.reportTask({ taskerId: id, a: 0, c: 1, d: -1, serializeType: 0, returnCode: 6, returnInfo: 'end', resultData: '' });
    if (tasks.has(id)) model.reported(tasks.get(id), 'end', out);
  }
  const calls = byCallerId();
  for (const name of ['echo', 'ticker']) {
    for (const id of h.plugin.heldCalls(name)) {
      const out = h.plugin.raiseCall(name, { callerId: id, func: 3, serializeType: 0, reserved: 0, returnCode: 6, returnInfo: 'end', resultData: '' });
      if (calls.has(id)) model.raisedCall(calls.get(id), 'end', out);
    }
  }
  model.settleAtEnd();
  const deadline = Date.now() + settleMs;
  while (model.outstanding().length && Date.now() < deadline) await sleep(5);
  // Through the object each was made through, also one the program dropped:
  // the subscription holds that object until it ends.
  for (const s of model.subs.values()) {
    if (!s.active || !model.envAlive(s.env)) continue;
    model.unsub({ n: 'end', obj: s.handle, sub: s.token },
      await runIn(s.env, { op: 'endSub', env: s.env, sub: s.token, list: s.list, number: s.number }));
  }
}

// Once everything is let go of and every worker has ended, nothing of the
// addon's may be left: no record kept for a Tasker, no pending task or call,
// no live delivery target, in any environment.
async function countsBackAtZero() {
  const ending = [...workers.values()].filter((w) => w.code === null).map((w) => w.exited);
  await within(Promise.all(ending), 'every worker to end');
  const deadline = Date.now() + 5000;
  let left = h.counts().total;
  while (Object.values(left).some((n) => n !== 0) && Date.now() < deadline) {
    global.gc();
    await sleep(5);
    left = h.counts().total;
  }
  if (Object.values(left).some((n) => n !== 0)) {
    // After the other failures were printed: said here, and the exit code
    // says it too.
    console.log(`FAIL seed ${seed}: at the end the addon still holds ${JSON.stringify(left)}`);
    process.exitCode = 1;
  }
}

async function run() {
  h.reset();
  const switches = h.unfriendly();
  model.throwingLibrary = switches.includes('throw_withdraw');
  // Ids shared by outstanding tasks: handed out again by the library, or
  // chosen again by the program itself.
  model.reusedCallerIds = switches.includes('reuse_ids') || switches.includes('reuse_at_entry');
  model.reusedIds = model.reusedCallerIds || steps.some((s) => s.reuseOf);
  for (const step of steps) {
    if (step.op === 'end') break;
    const t0 = Date.now();
    await runStep(step);
    await turn();
    if (trace) console.log(`step ${step.n} ${Date.now() - t0} ms ${JSON.stringify(step)}`);
  }
  const end = steps[steps.length - 1];
  if (end.how === 'exit') {
    // Leaves with tasks, calls, subscriptions and workers still running.
    for (const f of model.failures) console.log(`FAIL seed ${seed}: ${f}`);
    console.log(`FIGURES ${JSON.stringify({ seed, steps: steps.length, end: 'exit', ...model.figures() })}`);
    console.log('EXIT NOW');
    process.exit(7);
  }
  await settle();
  model.finalCheck();
  for (const f of model.failures) console.log(`FAIL seed ${seed}: ${f}`);
  console.log(`FIGURES ${JSON.stringify({ seed, steps: steps.length, end: 'natural', ...model.figures() })}`);
  // From here on nothing may keep the process alive.
  for (const w of workers.values()) {
    if (w.code !== null) continue;
    const finished = new Promise((resolve) => { w.finished = resolve; });
    w.worker.postMessage({ type: 'finish' });
    await within(Promise.race([finished, w.exited]), 'an environment finishing its work');
  }
  main.dropAll();
  global.gc();
  await turn();
  global.gc();
  await countsBackAtZero();
  console.log('WORK DONE');
  if (model.failures.length) process.exitCode = 1;
}

run().catch((e) => {
  for (const f of model.failures) console.log(`FAIL seed ${seed}: ${f}`);
  console.log(`FAIL seed ${seed}: coordinator error ${e.stack}`);
  process.exit(1); // workers may still run: do not wait for them
});

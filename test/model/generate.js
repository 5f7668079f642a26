'use strict';
// Seeded generator of model programs: a list of steps over environments
// (the main thread, worker threads), Kernel/Create/GetCreate objects, tasks,
// direct calls, subscriptions, reports and teardown. The same seed always
// gives the same program. The generator tracks only what the program itself
// decides (which objects it made and dropped, which tasks it held); what the
// addon answers is the coordinator's and the model's business, and a step
// whose object turned out not to exist is skipped there.
const { random } = require('./common');

const NAMES = ['echo', 'ticker'];

function generate(seed) {
  const rnd = random(seed);
  const steps = [];
  let nextObj = 1;
  let nextEnv = 1;
  let nextToken = 1;
  const envs = [{ id: 0, alive: true }];
  const objects = []; // { obj, env, kind, name, dropped }
  const heldTasks = []; // tokens of held asynchronous tasks not yet reported
  const cancellable = []; // { token, env, obj }
  const heldCalls = []; // { token, name }
  const subs = []; // { token, env, obj, list }
  // One program in four also assigns tasks under the id of an earlier task
  // (pending, being reported or reported): the script's own choice of id.
  const reusesIds = rnd.chance(0.25);
  const taskTokens = [];
  const token = (kind) => `${kind}${nextToken++}`;
  const liveEnvs = () => envs.filter((e) => e.alive);
  const held = (env, kinds) => objects.filter((o) => o.env === env && !o.dropped && kinds.includes(o.kind));

  function newObject(env, kind, name) {
    const o = { obj: nextObj++, env, kind, name, dropped: false };
    objects.push(o);
    return o;
  }

  function kernelStep(env) {
    return { op: 'kernel', env, obj: newObject(env, 'kernel').obj };
  }
  function createStep(env, kind, name) {
    return { op: kind, env, obj: newObject(env, kind, name).obj, name };
  }

  function taskStep(env) {
    const ks = held(env, ['kernel']);
    const viaCurrent = !ks.length || rnd.chance(0.12);
    const obj = viaCurrent ? null : rnd.pick(ks).obj;
    const sync = rnd.chance(0.2);
    const mode = rnd.weighted(sync
      ? [[4, 'echo'], [2, 'inline'], [2, 'hold'], [1, 'refuse']]
      : [[4, 'echo'], [3, 'wait'], [4, 'hold'], [2, 'inline'], [1, 'refuse']]);
    const t = token('t');
    const step = { op: 'task', env, obj, mode, sync, token: t, ms: mode === 'wait' ? rnd.pick([1, 20, 80, 300]) : 0 };
    if (reusesIds && taskTokens.length && rnd.chance(0.3)) {
      // Most often one of the last few, which may still be pending.
      const back = Math.min(taskTokens.length, 1 + rnd.int(4));
      step.reuseOf = taskTokens[taskTokens.length - back];
    }
    taskTokens.push(t);
    if (!sync && mode === 'hold') heldTasks.push(t);
    if (!sync && obj !== null && (mode === 'hold' || mode === 'wait')) cancellable.push({ token: t, env, obj });
    return step;
  }

  function callStep(env) {
    const hs = held(env, ['create', 'getCreate']);
    if (!hs.length) return null;
    const h = rnd.pick(hs);
    const sync = rnd.chance(0.2);
    const mode = sync ? 'echo' : rnd.weighted([[4, 'echo'], [3, 'hold'], [2, 'inline'], [1, 'refuse']]);
    const t = token('c');
    if (mode === 'hold') heldCalls.push({ token: t, name: h.name });
    return { op: 'call', env, obj: h.obj, name: h.name, mode, sync, token: t };
  }

  function subStep(env) {
    const hs = held(env, ['create', 'getCreate']);
    if (!hs.length) return null;
    const h = rnd.pick(hs);
    const s = { token: token('s'), env, obj: h.obj, list: rnd.pick(['info', 'data']) };
    subs.push(s);
    return { op: 'sub', env, obj: h.obj, name: h.name, list: s.list, token: s.token };
  }

  function unsubStep() {
    const live = subs.filter((s) => envs[s.env].alive && objects[s.obj - 1] && !objects[s.obj - 1].dropped);
    if (!live.length) return null;
    const s = rnd.pick(live);
    subs.splice(subs.indexOf(s), 1);
    return { op: 'unsub', env: s.env, obj: s.obj, list: s.list, sub: s.token };
  }

  function dropStep(env) {
    const hs = held(env, ['kernel', 'create', 'getCreate']);
    if (!hs.length) return null;
    const h = rnd.pick(hs);
    h.dropped = true;
    return { op: 'drop', env, obj: h.obj };
  }

  // Steps that can run in several environments at the same moment: nothing
  // that changes the libraries' scripted behaviour.
  function parallelStep() {
    const es = liveEnvs();
    if (es.length < 2) return null;
    const kind = rnd.weighted([[3, 'create'], [2, 'kernel'], [2, 'dropgc'], [2, 'mixed']]);
    const name = rnd.pick(NAMES);
    const group = [];
    for (const e of es) {
      if (kind === 'create') group.push(createStep(e.id, 'create', name));
      else if (kind === 'kernel') group.push(kernelStep(e.id));
      else if (kind === 'dropgc') {
        const d = dropStep(e.id);
        group.push(d || { op: 'gc', env: e.id, times: 2 });
      } else {
        group.push(rnd.weighted([
          [2, () => kernelStep(e.id)],
          [2, () => createStep(e.id, rnd.pick(['create', 'getCreate']), name)],
          [2, () => dropStep(e.id) || { op: 'gc', env: e.id, times: 1 }],
          [1, () => ({ op: 'gc', env: e.id, times: 2 })],
        ])());
      }
    }
    return { op: 'par', steps: group };
  }

  // A Kernel dropped with its held task outstanding (the task holds it)
  // while a Create keeps the kernel; then the kernel's view of that task,
  // and new tasks of another Kernel.
  function orphanedHeld(env) {
    const k = kernelStep(env);
    const t = token('t');
    heldTasks.push(t);
    const drop = { op: 'drop', env, obj: k.obj };
    objects[k.obj - 1].dropped = true;
    const k2 = kernelStep(env);
    return [
      k, createStep(env, 'create', rnd.pick(NAMES)),
      { op: 'task', env, obj: k.obj, mode: 'hold', sync: false, token: t, ms: 0 },
      drop, { op: 'gc', env, times: 3 }, { op: 'pause', ms: 1 }, { op: 'gc', env, times: 2 }, { op: 'probe' },
      k2, ...[1, 2, 3].map(() => ({ op: 'task', env, obj: k2.obj, mode: 'hold', sync: false, token: token('t'), ms: 0 })),
      { op: 'probe' },
    ];
  }

  // Opening: usually a kernel in the main thread, sometimes workers first.
  if (rnd.chance(0.85)) steps.push(kernelStep(0));
  if (rnd.chance(0.3)) steps.push({ op: 'ticker', rate: rnd.pick([200, 2000, 20000]) });
  const length = 25 + rnd.int(45);
  let spawned = 0;
  for (let i = 0; i < length; i++) {
    const es = liveEnvs();
    const env = rnd.pick(es).id;
    const choice = rnd.weighted([
      [3, 'kernel'], [4, 'create'], [3, 'getCreate'], [10, 'task'], [7, 'call'], [4, 'sub'],
      [2, 'unsub'], [3, 'drop'], [3, 'gc'], [3, 'report'], [2, 'raiseCall'], [4, 'raise'],
      [2, 'cancel'], [2, 'spawn'], [1, 'terminate'], [1, 'par'], [1, 'probe'], [1, 'pause'],
      [1, 'ticker'], [0.3, 'badKernel'], [0.3, 'selfExit'], [0.7, 'orphanedHeld'],
    ]);
    let step = null;
    switch (choice) {
      case 'kernel': step = kernelStep(env); break;
      case 'badKernel': step = { op: 'badKernel', env }; break;
      case 'create': step = createStep(env, 'create', rnd.pick(NAMES)); break;
      case 'getCreate': step = createStep(env, 'getCreate', rnd.pick(NAMES)); break;
      case 'task': step = taskStep(env); break;
      case 'call': step = callStep(env); break;
      case 'sub': step = subStep(env); break;
      case 'unsub': step = unsubStep(); break;
      case 'drop': step = dropStep(env); break;
      case 'gc': step = { op: 'gc', env, times: 1 + rnd.int(3) }; break;
      case 'probe': step = { op: 'probe' }; break;
      case 'pause': step = { op: 'pause', ms: rnd.pick([0, 1, 5, 20]) }; break;
      case 'ticker': step = { op: 'ticker', rate: rnd.pick([0, 500, 5000, 30000]) }; break;
      case 'report': {
        if (!heldTasks.length) break;
        const n = Math.min(heldTasks.length, 1 + rnd.int(3));
        const ts = [];
        for (let k = 0; k < n; k++) ts.push(heldTasks.splice(rnd.int(heldTasks.length), 1)[0]);
        step = { op: 'report', tasks: ts, threads: ts.length > 1 ? 1 + rnd.int(3) : 1 };
        break;
      }
      case 'raiseCall': {
        if (!heldCalls.length) break;
        const c = heldCalls.splice(rnd.int(heldCalls.length), 1)[0];
        step = { op: 'raiseCall', call: c.token, name: c.name };
        break;
      }
      case 'raise': {
        const bulk = rnd.chance(0.3) ? { threads: 1 + rnd.int(3), perThread: 1 + rnd.int(20) } : null;
        step = { op: 'raise', name: rnd.pick(NAMES), kind: rnd.pick(['info', 'data']), bulk, seq: nextToken++ };
        break;
      }
      case 'cancel': {
        const live = cancellable.filter((c) => envs[c.env].alive && !objects[c.obj - 1].dropped);
        if (!live.length) break;
        const c = rnd.pick(live);
        cancellable.splice(cancellable.indexOf(c), 1);
        step = { op: 'cancel', env: c.env, obj: c.obj, task: c.token };
        break;
      }
      case 'spawn':
        if (es.length >= 4 || spawned >= 6) break;
        envs.push({ id: nextEnv, alive: true });
        step = { op: 'spawn', env: nextEnv++ };
        spawned++;
        break;
      case 'terminate':
      case 'selfExit': {
        const ws = es.filter((e) => e.id !== 0);
        if (!ws.length) break;
        const w = rnd.pick(ws);
        w.alive = false;
        step = choice === 'terminate'
          ? { op: 'terminate', env: w.id, wait: rnd.chance(0.5) }
          : { op: 'selfExit', env: w.id, code: 3 };
        break;
      }
      case 'par': step = parallelStep(); break;
      case 'orphanedHeld': steps.push(...orphanedHeld(env)); break;
      default: break;
    }
    if (step) steps.push(step);
  }
  steps.push({ op: 'end', how: rnd.chance(0.1) ? 'exit' : 'natural' });
  return steps;
}

module.exports = { generate };

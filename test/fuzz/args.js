'use strict';
// Bad input: every constructor and method (also GetKernel().AssignTask and
// the methods of a GetCreate handle) called with generated argument lists
// from a seeded PRNG (KOVREN_FUZZ_SEED, printed). Values cover every script
// type, numbers at the edges, BigInts, strings with zero bytes and lone
// surrogates, symbols, arrays with holes, proxies and getters that throw,
// and task and configuration objects with the right keys and wrong types.
//
// Each call's outcome is classified and must be one of the forms its entry
// point is allowed (a fixed-text Error, a status object, a dispatch reply, a
// plain value, or the runtime's own error where the API says so). The run
// prints how many calls were made and how many of each outcome, and must end
// by itself: asynchronous calls get method 0 tasks and the echo plugin only,
// every subscription is ended at once.
const {
  indexPath, harnessPath, sized, config, task, prng, check, figures, sleep,
} = require('../stress/common');

const addon = require(indexPath);
const h = require(harnessPath);

const seed = Number(process.env.KOVREN_FUZZ_SEED || Date.now() % 1000000000);
const rnd = prng(seed);
const pick = (a) => a[Math.floor(rnd() * a.length)];
const chance = (p) => rnd() < p;

let callbacks = 0;
const cb = () => { callbacks++; };

function throwingGetter(base, key) {
  const o = { ...base };
  Object.defineProperty(o, key, { get() { throw new Error('getter boom'); }, enumerable: true });
  return o;
}
const trap = () => { throw new Error('proxy boom'); };
const hostileProxy = () => new Proxy({}, { get: trap, has: trap, ownKeys: trap, getOwnPropertyDescriptor: trap, getPrototypeOf: trap });

function atoms() {
  return [
    undefined, null, true, false, 0, -0, 1, -1, 4.9, -3.5, NaN, Infinity, -Infinity,
    2 ** 31, 2 ** 31 - 1, -(2 ** 31), -(2 ** 31) - 1, 2 ** 32, 2 ** 32 + 5, 2 ** 53, -(2 ** 53),
    Number.MAX_VALUE, Number.MIN_VALUE, Number.EPSILON,
    0n, 1n, -1n, 2n ** 64n, -(2n ** 63n),
    '', 'echo', 'ticker', 'Echo', '1', '0x10', ' 7 ', 'a\0b', '\0', '\uD800', 'x\uDC00y', '\uDBFF\uDFFF',
    'é中文', 'x'.repeat(5000), '{"a":1}',
    Symbol('s'), Symbol.iterator,
    [], [1, , 3], ['a', 'b'], [, ,], new Array(3), ['a', 1], [['x']], // eslint-disable-line no-sparse-arrays
    {}, Object.create(null), { length: 2, 0: 'a', 1: 'b' }, Object.freeze({ a: 1 }),
    function f() {}, () => {}, class C {}, async () => {}, function* g() {},
    new Date(0), /re/g, new Map([[1, 2]]), new Set([1]), new WeakMap(), new Error('e'),
    Buffer.from('echo'), new Uint8Array(4), new Float64Array(2), new ArrayBuffer(8), new DataView(new ArrayBuffer(4)),
    Promise.resolve(1), new Number(5), new String('echo'), new Boolean(true), Object(1n), Object(Symbol('b')),
    hostileProxy(), new Proxy(() => {}, { apply: trap, get: trap }), throwingGetter({}, 'x'),
    { valueOf() { throw new Error('valueOf boom'); }, toString() { throw new Error('toString boom'); } },
    { [Symbol.toPrimitive]() { return 5; } },
  ];
}
const ATOMS = atoms();

const TASK_KEYS = Object.keys(task());
// Task objects with the right keys and, here and there, the wrong types,
// missing keys, throwing getters, inherited keys or a proxy around them.
function taskLike() {
  let t = task({ common_args: 'fz', timeout_wait: 2 });
  if (chance(0.3)) {
    const split = pick([2, 3]);
    t.split_size = split;
    t.custom_args = chance(0.7) ? Array.from({ length: split }, (_, i) => `p${i}`) : ['only'];
  }
  for (const k of TASK_KEYS) {
    if (chance(0.12)) t[k] = pick(ATOMS);
    else if (chance(0.03)) delete t[k];
  }
  if (chance(0.03)) t.custom_args = ['a', , 'c']; // eslint-disable-line no-sparse-arrays
  if (chance(0.05)) t = throwingGetter(t, pick(TASK_KEYS));
  if (chance(0.05)) t = Object.create(t);
  if (chance(0.03)) t = new Proxy(t, { get: (o, k) => (chance(0.1) ? trap() : o[k]) });
  return t;
}
// Never method 1 (it waits on a kernel thread), whatever number turns into 1.
function safeTask(t) {
  try {
    const m = Object.getOwnPropertyDescriptor(t, 'method_id');
    if (m && 'value' in m && typeof m.value === 'number' && (m.value | 0) === 1) t.method_id = 0;
    if (m && 'value' in m && typeof m.value === 'number' && (m.value | 0) !== 0) t.method_id = 7; // refused
  } catch (_) { /* proxies */ }
  return t;
}

function configLike() {
  const c = config();
  const net = { ...c.network_client };
  for (const k of Object.keys(net)) if (chance(0.08)) net[k] = pick(ATOMS);
  if (chance(0.2)) net.clients = [{ work: pick([true, 1, 'true']), address: pick(['127.0.0.1', 5, '\0']), port: pick([1, NaN, '80']), flag: 0, type: pick(['tcp', 1n]) }];
  c.network_client = chance(0.05) ? pick(ATOMS) : net;
  if (chance(0.2)) c.plugins = [{ work: pick([true, 0]), name: pick(['echo', 1]), version: pick(['1', null]) }];
  for (const k of ['work_path', 'local_cpu_thread', 'plugins']) if (chance(0.1)) c[k] = pick(ATOMS);
  if (chance(0.05)) delete c[pick(Object.keys(c))];
  if (chance(0.05)) return throwingGetter(c, pick(Object.keys(c)));
  return c;
}

function value(kind) {
  const r = rnd();
  if (kind === 'fn' && r < 0.5) return cb;
  if (kind === 'task' && r < 0.6) return safeTask(taskLike());
  if (kind === 'config' && r < 0.6) return configLike();
  if (kind === 'name' && r < 0.4) return pick(['echo', 'ticker', 'nope', '', 'écho', 'echo\0']);
  if (kind === 'num' && r < 0.5) return pick([0, 1, 2, -1, 1.9, 2 ** 32 + 1, NaN]);
  if (kind === 'text' && r < 0.5) return pick(['hi', '', 'a\0b', '\uD800', 'é'.repeat(100)]);
  if (r < 0.85) return pick(ATOMS);
  return chance(0.5) ? taskLike() : configLike();
}

// Argument lists: usually the entry point's own shape, sometimes shorter or
// longer.
function argsFor(shape) {
  let n = shape.length;
  if (chance(0.25)) n = Math.floor(rnd() * (shape.length + 3));
  const out = [];
  for (let i = 0; i < n; i++) out.push(value(shape[i] || 'any'));
  return out;
}

// --- outcome classes --------------------------------------------------------

const FIXED = /^(JS_Kernel |JS_Create |JS_GetCreate |CheckConnect |GetTaskerID |Test |TestJson |TestAsync )/;
const RUNTIME = /^(A (function|number|string|boolean|object) was expected|Class constructor|Cannot convert|Invalid argument)/;

function isStatus(v) {
  return v !== null && typeof v === 'object' && Object.keys(v).join() === 'return_code,return_info,tasker_id' &&
    Number.isInteger(v.return_code) && typeof v.return_info === 'string' && Number.isInteger(v.tasker_id) &&
    (v.return_code === 0 || (v.return_code < 0 && v.tasker_id === 0));
}
function isResult(v) {
  return v !== null && typeof v === 'object' &&
    Object.keys(v).join() === 'return_code,return_info,tasker_id,serialize_type,result_data';
}
function isReply(v) {
  if (typeof v !== 'string' || !v.startsWith('{"caller_id":')) return false;
  try {
    const o = JSON.parse(v);
    return Object.keys(o).join() === 'caller_id,result_data,return_code,return_info' && o.result_data === null &&
      /^DirectCall /.test(o.return_info);
  } catch (_) { return false; }
}

function classify(fn) {
  try {
    const v = fn();
    if (isStatus(v)) return ['status', v];
    if (isResult(v)) return ['result', v];
    if (isReply(v)) return ['reply', v];
    return [`value:${v === null ? 'null' : typeof v}`, v];
  } catch (e) {
    if (!(e instanceof Error)) return ['thrown:non-error', e];
    if (FIXED.test(e.message) && e.code === undefined) return ['thrown:fixed', e];
    if (RUNTIME.test(e.message)) return ['thrown:runtime', e];
    return ['thrown:other', e];
  }
}

const notFn = (a, i) => a.length > i && typeof a[i] !== 'function';

// entry name -> [argument shape, allowed(outcome, args)]
const ENTRIES = {
  Version: [['any'], (o, v) => o === 'value:string' && v === addon.Version()],
  GetKernel: [['any'], (o, v) => o === 'value:object' && typeof v.AssignTask === 'function'],
  'GetKernel().AssignTask': [['task', 'fn'], (o, v, a) => ['status', 'result'].includes(o) || (o === 'thrown:runtime' && notFn(a, 1))],
  'new Kernel': [['config'], (o) => o === 'value:object' || o === 'thrown:fixed'],
  'Kernel()': [['config'], (o) => o === 'thrown:runtime'],
  StartRemote: [[], (o) => o === 'status'],
  StopRemote: [[], (o) => o === 'status'],
  CheckConnect: [[], (o) => o === 'value:boolean'],
  GetTaskerID: [[], (o) => o === 'value:number'],
  Test: [[], (o) => o === 'value:number'],
  TestJson: [['text'], (o) => o === 'value:string' || o === 'thrown:fixed'],
  TestAsync: [['fn'], (o) => o === 'value:string' || o === 'thrown:fixed'],
  AssignTask: [['task', 'fn'], (o, v, a) => ['status', 'result'].includes(o) || (o === 'thrown:runtime' && notFn(a, 1))],
  CancelTask: [['num'], (o) => o === 'status'],
  'new Create': [['name'], (o) => o === 'value:object' || o === 'thrown:fixed'],
  'new GetCreate': [['name'], (o, v, a) => o === 'value:object' || o === 'thrown:fixed' ||
    (o === 'thrown:runtime' && a.length === 1 && typeof a[0] !== 'string')],
  DirectCall: [['num', 'num', 'text', 'fn'], (o, v, a) => o === 'reply' || o === 'value:string' ||
    (o === 'thrown:runtime' && a.length === 4 && notFn(a, 3))],
  SubscribeInfo: [['fn'], (o, v, a) => o === 'value:number' || (o === 'thrown:runtime' && (a.length === 0 || notFn(a, 0)))],
  SubscribeData: [['fn'], (o, v, a) => o === 'value:number' || (o === 'thrown:runtime' && (a.length === 0 || notFn(a, 0)))],
  UnsubscribeInfo: [['num'], (o, v, a) => o === 'value:undefined' || (o === 'thrown:runtime' && (a.length === 0 || typeof a[0] !== 'number'))],
  UnsubscribeData: [['num'], (o, v, a) => o === 'value:undefined' || (o === 'thrown:runtime' && (a.length === 0 || typeof a[0] !== 'number'))],
};

// Some generated callbacks throw when called (a class, a proxy whose apply
// traps): the API turns that into an ordinary uncaught exception. Those are
// counted; anything else uncaught fails the run.
let uncaughtFromCallbacks = 0;
process.on('uncaughtException', (e) => {
  if (e instanceof Error && /^(proxy boom|Class constructor C cannot be invoked)/.test(e.message)) {
    uncaughtFromCallbacks++;
    return;
  }
  console.log(`FAIL uncaught ${e && e.stack}`);
  process.exitCode = 1;
});

async function main() {
  h.reset();
  h.plugin.setTickerRate(0);
  // Kept for the whole run: the process's kernel never goes away, so no
  // generated configuration ever builds one.
  const kernel = new addon.Kernel(config());
  const echo = new addon.Create('echo');
  const handles = { create: echo, get: new addon.GetCreate('echo') };
  const counts = {};
  const perEntry = {};
  const bad = [];
  let calls = 0;
  const total = sized(40000, 4000);
  const names = Object.keys(ENTRIES);
  const t0 = Date.now();

  for (let i = 0; i < total; i++) {
    const name = pick(names);
    const [shape, allowed] = ENTRIES[name];
    const args = argsFor(shape);
    const via = chance(0.5) ? 'create' : 'get';
    let run;
    switch (name) {
      case 'Version': run = () => addon.Version(...args); break;
      case 'GetKernel': run = () => addon.GetKernel(...args); break;
      case 'GetKernel().AssignTask': run = () => addon.GetKernel().AssignTask(...args); break;
      case 'new Kernel': run = () => new addon.Kernel(...args); break;
      case 'Kernel()': run = () => addon.Kernel(...args); break;
      case 'new Create': run = () => new addon.Create(...args); break;
      case 'new GetCreate': run = () => new addon.GetCreate(...args); break;
      case 'DirectCall': case 'SubscribeInfo': case 'SubscribeData': case 'UnsubscribeInfo': case 'UnsubscribeData':
        run = () => handles[via][name](...args); break;
      default: run = () => kernel[name](...args);
    }
    const [outcome, v] = classify(run);
    calls++;
    counts[outcome] = (counts[outcome] || 0) + 1;
    const pe = perEntry[name] || (perEntry[name] = {});
    pe[outcome] = (pe[outcome] || 0) + 1;
    let ok = false;
    try { ok = allowed(outcome, v, args); } catch (_) { ok = false; }
    if (!ok && bad.length < 20) {
      bad.push(`${name}(${args.map((a) => { try { return typeof a === 'symbol' ? a.toString() : typeof a === 'bigint' ? `${a}n` : JSON.stringify(a); } catch (_) { return typeof a; } }).join(', ')}) -> ${outcome}: ${v instanceof Error ? v.message : (() => { try { return JSON.stringify(v); } catch (_) { return String(v); } })()}`);
    }
    if (!ok) counts.disallowed = (counts.disallowed || 0) + 1;
    // A subscription that was made is ended at once, through either handle.
    if (outcome === 'value:number' && name.startsWith('Subscribe')) {
      handles[chance(0.5) ? 'create' : 'get'][name === 'SubscribeInfo' ? 'UnsubscribeInfo' : 'UnsubscribeData'](v);
    }
    if (i % 500 === 499) await sleep(1);
  }
  // Releases a TestAsync callback that may still wait for a task result.
  await new Promise((resolve) => kernel.AssignTask(task({ common_args: 'last' }), resolve));
  figures('fuzz', { seed, calls, callbacksSoFar: callbacks, uncaughtFromCallbacks, outcomes: counts, ms: Date.now() - t0 });
  figures('fuzz-entries', perEntry);
  for (const b of bad) console.log(`FAIL disallowed outcome: ${b}`);
  check(!counts.disallowed, `${counts.disallowed || 0} calls ended in a form their entry point does not allow`);
  check(!counts['thrown:other'] && !counts['thrown:non-error'], 'nothing else was thrown');
}

main().catch((e) => { console.log(`FAIL ${e.stack}`); process.exitCode = 1; });

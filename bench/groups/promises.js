'use strict';
// Row 7: what the promise forms of kovren-js/promises cost over the callback
// forms they are built on, both sides in one process with their repeats
// interleaved, over the same Kernel and Create objects.
//   callback: kernel.AssignTask(task, cb) / echo.DirectCall(1, 2, text, cb) /
//             ticker.SubscribeInfo(cb), ticker.SubscribeData(cb)
//   promise:  assignTask(kernel, task).then(cb) / directCall(echo, 1, 2,
//             text).then(cb) / for await over subscribeInfo(ticker) and
//             subscribeData(ticker)
// Script-thread CPU is CLOCK_THREAD_CPUTIME_ID through bench_baseline.node's
// threadCpuNs. Figures, for tasks (task_*) and asynchronous direct calls
// (call_*):
//   *_cpu_ns        CPU per operation of the issuing loop alone, N issued back
//                   to back (callbacks cannot run inside)
//   *_cycle_cpu_ns  CPU per operation of PENDING issued back to back and all
//                   settled: issuing, delivery and settling
//   *_w1, *_w100, *_w10000  operations per second with 1, 100 and 10,000 in
//                   flight (lib/in_flight.js)
//   *_w100_cpu_ns, *_w10000_cpu_ns  CPU per operation over those runs
//   *_signal_cycle_cpu_ns  (promise side) as *_cycle_cpu_ns with every one
//                   of the PENDING operations given the same AbortSignal, so
//                   that all of them are pending on it at once
// and for events (info_*, data_*): the harness publishes EVENTS events from
// one native thread (h.plugin.publish, which blocks the script thread until
// the producer is done, so nothing is delivered meanwhile), then
//   *_event_cpu_ns  CPU per event from just before the publish call to the
//                   last delivery (the for await loop's body, or the callback)
// and, on the callback side, for what the runtime's own async iteration costs
// (info events re-emitted on an EventEmitter by a SubscribeInfo callback):
//   info_emitter_cpu_ns    CPU per event with an emitter.on listener
//   info_events_on_cpu_ns  the same with for await over events.on(emitter)
// and what any for await over these deliveries pays at least:
//   info_bare_loop_cpu_ns  for await over a bare iterator of a SubscribeInfo
//                          callback that hands a turn's events over together
//                          at its end, as subscribeInfo does (no options,
//                          signal, policies or endings)
const { EventEmitter, on } = require('node:events');
const { setImmediate } = require('node:timers');
const c = require('../lib/common');
const { inFlight, burst, totalFor } = require('../lib/in_flight');

const PENDING = 10000;
const WIDTHS = [1, 100, 10000];
const CPU_WIDTHS = [100, 10000];

let shared = null;
function objects() {
  if (!shared) {
    const { Kernel, Create } = c.loadAddon();
    const h = c.loadHarness();
    h.reset();
    // The ticker's own thread stays paused: only published events arrive.
    h.plugin.setTickerRate(0);
    const kernel = new Kernel(c.kernelConfig);
    h.plugin.setTickerRate(0);
    shared = {
      h, kernel, echo: new Create('echo'), ticker: new Create('ticker'), task: c.echoTask({ common_args: 'bench' }),
    };
  }
  return shared;
}

// CPU per operation of `count` issued back to back, until all completed.
async function cycle(start, count, cpuNs) {
  let done = 0;
  const onDone = () => { done += 1; };
  c.gc();
  const c0 = cpuNs();
  for (let i = 0; i < count; i++) start(onDone);
  await c.waitFor(() => done, count);
  return (cpuNs() - c0) / count;
}

// Rate and CPU per operation with `width` in flight.
async function inFlightCpu(start, width, total, cpuNs) {
  c.gc();
  const c0 = cpuNs();
  const rate = await inFlight((cb) => { start(cb); return true; }, width, total);
  return { rate, cpu: (cpuNs() - c0) / total };
}

// An async iterator over the info events of `ticker` and nothing more:
// events wait in an array, and one that arrives while next() waits schedules
// the hand-over for the end of the turn.
function bareIterator(ticker) {
  let items = [];
  let head = 0;
  let waiting = null;
  let scheduled = false;
  const take = () => {
    const e = items[head];
    head += 1;
    if (head === items.length) {
      items = [];
      head = 0;
    }
    return e;
  };
  const handOver = () => {
    scheduled = false;
    const resolve = waiting;
    waiting = null;
    resolve({ value: take(), done: false });
  };
  const id = ticker.SubscribeInfo((e) => {
    items.push(e);
    if (waiting !== null && !scheduled) {
      scheduled = true;
      setImmediate(handOver);
    }
  });
  return {
    next() {
      if (head < items.length) return Promise.resolve({ value: take(), done: false });
      return new Promise((resolve) => { waiting = resolve; });
    },
    return() {
      ticker.UnsubscribeInfo(id);
      return Promise.resolve({ value: undefined, done: true });
    },
    [Symbol.asyncIterator]() { return this; },
  };
}

// CPU per event of `events` published at once; `consume(count, onLast)`
// starts taking `count` events and calls onLast after the last one.
async function eventCpu(kind, events, consume, cpuNs) {
  const { h } = objects();
  let over = false;
  const ended = consume(events, () => { over = true; });
  c.gc();
  const c0 = cpuNs();
  h.plugin.publish('ticker', kind === 'info'
    ? { threads: 1, kind, info: 'ticker event text', perThread: events }
    : { threads: 1, kind, data: Buffer.alloc(64, 0x5a), perThread: events });
  await c.waitFor(() => (over ? 1 : 0), 1);
  const cpu = (cpuNs() - c0) / events;
  await ended;
  return cpu;
}

c.main((o) => {
  const n = o.n || (o.long ? 50000 : 10000);
  const events = o.events || (o.long ? 100000 : 30000);
  const cpuNs = c.loadBaseline().threadCpuNs;
  const side = (forms) => () => {
    const f = forms();
    const once = async () => {
      const m = {};
      for (const what of ['task', 'call']) {
        const start = f[what];
        m[`${what}_cpu_ns`] = (await burst(start, n, cpuNs)).cpu;
        m[`${what}_cycle_cpu_ns`] = await cycle(start, PENDING, cpuNs);
        if (f.withSignal) {
          const ac = new AbortController();
          m[`${what}_signal_cycle_cpu_ns`] = await cycle((cb) => f.withSignal[what](cb, ac.signal), PENDING, cpuNs);
        }
        for (const w of WIDTHS) {
          const r = await inFlightCpu(start, w, totalFor(w, o.long), cpuNs);
          m[`${what}_w${w}`] = r.rate;
          if (CPU_WIDTHS.includes(w)) m[`${what}_w${w}_cpu_ns`] = r.cpu;
        }
      }
      for (const kind of ['info', 'data']) m[`${kind}_event_cpu_ns`] = await eventCpu(kind, events, f[kind], cpuNs);
      if (f.references) {
        for (const [metric, consume] of Object.entries(f.references)) m[metric] = await eventCpu('info', events, consume, cpuNs);
      }
      return m;
    };
    return { notes: { n, pending: PENDING, events }, warm: once, once };
  };
  const { assignTask, directCall, subscribeInfo, subscribeData } = require('../../promises');
  return c.interleave(o, {
    callback: side(() => {
      const { kernel, echo, ticker, task } = objects();
      const subscriber = (kind) => (count, onLast) => {
        let seen = 0;
        let id = 0;
        const fn = () => {
          if (++seen === count) {
            if (kind === 'info') ticker.UnsubscribeInfo(id);
            else ticker.UnsubscribeData(id);
            onLast();
          }
        };
        id = kind === 'info' ? ticker.SubscribeInfo(fn) : ticker.SubscribeData(fn);
        return Promise.resolve();
      };
      // consume(emitter, count) resolves after `count` events of `emitter`.
      const reEmitted = (consume) => async (count, onLast) => {
        const emitter = new EventEmitter();
        const id = ticker.SubscribeInfo((e) => emitter.emit('info', e));
        await consume(emitter, count);
        ticker.UnsubscribeInfo(id);
        onLast();
      };
      return {
        task: (cb) => kernel.AssignTask(task, cb),
        call: (cb) => echo.DirectCall(1, 2, 'hello plugin', cb),
        info: subscriber('info'),
        data: subscriber('data'),
        references: {
          info_emitter_cpu_ns: reEmitted((emitter, count) => new Promise((resolve) => {
            let seen = 0;
            emitter.on('info', () => { if (++seen === count) resolve(); });
          })),
          info_events_on_cpu_ns: reEmitted(async (emitter, count) => {
            let seen = 0;
            for await (const e of on(emitter, 'info')) {
              void e;
              if (++seen === count) break;
            }
          }),
          info_bare_loop_cpu_ns: async (count, onLast) => {
            let seen = 0;
            for await (const e of bareIterator(ticker)) {
              void e;
              if (++seen === count) break;
            }
            onLast();
          },
        },
      };
    }),
    promise: side(() => {
      const { kernel, echo, ticker, task } = objects();
      const loop = (subscribe) => async (count, onLast) => {
        let seen = 0;
        for await (const e of subscribe(ticker, { highWaterMark: Infinity })) {
          void e;
          if (++seen === count) break;
        }
        onLast();
      };
      return {
        task: (cb) => assignTask(kernel, task).then(cb),
        call: (cb) => directCall(echo, 1, 2, 'hello plugin').then(cb),
        withSignal: {
          task: (cb, signal) => assignTask(kernel, task, { signal }).then(cb),
          call: (cb, signal) => directCall(echo, 1, 2, 'hello plugin', { signal }).then(cb),
        },
        info: loop(subscribeInfo),
        data: loop(subscribeData),
      };
    }),
  });
});

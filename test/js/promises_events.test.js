'use strict';
// subscribeInfo / subscribeData of kovren-js/promises: events in order with
// their shapes, the subscription ended by each way an iteration ends (break,
// return, an exception, return(), throw(), the signal), the buffer's
// highWaterMark and its three policies, and options it refuses.
const test = require('node:test');
const assert = require('node:assert');
const {
  withCreate, addon, h, until, turn, promises, watchedController, state, settled,
} = require('./fixtures/promises_common');
const { within } = require('../deadline');

const { subscribeInfo, subscribeData } = promises;
const TIMEOUT = { timeout: 60000 };

const info = (text, call = 1) => h.plugin.raiseInfo('echo', { call, func: 2, form: 3, type: 4, info: text });
const turns = async (n = 5) => { for (let i = 0; i < n; i++) await turn(); };

// A handle over `c` that keeps the set of subscriptions made through it and
// not ended yet, by the numbers the addon gave out.
function recorded(c) {
  const live = new Set();
  const handle = {};
  for (const kind of ['Info', 'Data']) {
    handle[`Subscribe${kind}`] = (fn) => {
      const n = c[`Subscribe${kind}`](fn);
      live.add(`${kind} ${n}`);
      return n;
    };
    handle[`Unsubscribe${kind}`] = (n) => {
      assert.ok(live.delete(`${kind} ${n}`), `Unsubscribe${kind}(${n}) ends a live subscription`);
      return c[`Unsubscribe${kind}`](n);
    };
  }
  return { handle, live: () => [...live] };
}

// Collects what `it` yields until `count` events came, the iteration ended, or
// it rejected; bounded.
async function take(it, count) {
  const got = [];
  let error = null;
  const run = (async () => {
    try {
      for await (const e of it) {
        got.push(e);
        if (got.length === count) break;
      }
    } catch (err) {
      error = err;
    }
  })();
  let over = false;
  run.then(() => { over = true; });
  await until(() => over, `${count} events`);
  return { got, error };
}

test('yields every event in order as the addon gives it, info and data', TIMEOUT, () => withCreate(async (c) => {
  const it = subscribeInfo(c);
  for (const [i, text] of ['a', 'b\0c', 'd'].entries()) assert.strictEqual(info(text, i + 1), null);
  const { got } = await take(it, 3);
  assert.deepStrictEqual(got, [
    { call: 1, func: 2, form: 3, type: 4, info: 'a' },
    { call: 2, func: 2, form: 3, type: 4, info: 'b\0c' },
    { call: 3, func: 2, form: 3, type: 4, info: 'd' },
  ]);
  assert.deepStrictEqual(Object.keys(got[0]), ['call', 'func', 'form', 'type', 'info']);

  const r = recorded(new addon.GetCreate('echo'));
  const data = subscribeData(r.handle);
  assert.deepStrictEqual(r.live(), ['Data 1']);
  h.plugin.raiseData('echo', { call: 7, func: 1, form: 0, type: 2, size: 4294967295, address: 1234n });
  const d = await take(data, 1);
  assert.deepStrictEqual(d.got, [{ call: 7, func: 1, form: 0, type: 2, size: 4294967295, data: 1234n }]);
  assert.deepStrictEqual(r.live(), []);
}));

test('the subscription ends with the iteration, each way it can end', TIMEOUT, () => withCreate(async (c) => {
  const ways = {
    async break(it) { for await (const e of it) { void e; break; } },
    async return(it) { await (async () => { for await (const e of it) return e; return null; })(); },
    async 'an exception in the body'(it) {
      const boom = new Error('body failed');
      await assert.rejects((async () => { for await (const e of it) { void e; throw boom; } })(), (err) => err === boom);
    },
    async 'return() called directly'(it) {
      assert.deepStrictEqual(await within(it.next(), 'the event'), { value: { call: 1, func: 2, form: 3, type: 4, info: 'x' }, done: false });
      assert.deepStrictEqual(await within(it.return(), 'return()\'s answer'), { value: undefined, done: true });
    },
    async 'throw() called directly'(it) {
      const why = new Error('stop');
      await assert.rejects(within(it.throw(why), 'throw()\'s rejection'), (err) => err === why);
    },
  };
  for (const [way, end] of Object.entries(ways)) {
    const r = recorded(c);
    const it = subscribeInfo(r.handle);
    assert.strictEqual(r.live().length, 1, `${way}: subscribed`);
    info('x');
    await within(end(it), `${way}: the end of the iteration`);
    assert.deepStrictEqual(r.live(), [], `${way}: unsubscribed`);
    // Later events are not buffered and the iterator stays done.
    info('after');
    await turns();
    assert.deepStrictEqual(await within(it.next(), `${way}: next() once done`), { value: undefined, done: true }, way);
  }
}));

test('an abort ends the subscription: a waiting next() and later ones reject once, then done', TIMEOUT, () => withCreate(async (c) => {
  const w = watchedController();
  const r = recorded(c);
  const it = subscribeInfo(r.handle, { signal: w.signal });
  assert.strictEqual(w.listeners(), 1);
  const waiting = it.next();
  assert.strictEqual(await state(waiting), 'pending');
  const reason = new Error('enough');
  w.controller.abort(reason);
  assert.deepStrictEqual(await state(waiting), { error: reason });
  assert.strictEqual(w.listeners(), 0);
  assert.deepStrictEqual(r.live(), []);
  assert.deepStrictEqual(await within(it.next(), 'next() after the abort'), { value: undefined, done: true });

  // Events buffered at the abort are dropped with it.
  const ac = new AbortController();
  const it2 = subscribeInfo(c, { signal: ac.signal });
  info('buffered');
  await turns();
  ac.abort();
  await assert.rejects(within(it2.next(), 'the rejection of next() after the abort'), (err) => err === ac.signal.reason && err.name === 'AbortError');
  assert.deepStrictEqual(await within(it2.next(), 'next() once rejected'), { value: undefined, done: true });

  // Ending the loop first removes the listener; a later abort does nothing.
  const w3 = watchedController();
  const it3 = subscribeInfo(c, { signal: w3.signal });
  info('one');
  await within((async () => { for await (const e of it3) { void e; break; } })(), 'the event that ends the loop');
  assert.strictEqual(w3.listeners(), 0);
}));

test('an already aborted signal subscribes nothing; the first next() rejects with the reason', TIMEOUT, () => withCreate(async (c) => {
  const ac = new AbortController();
  ac.abort('gone');
  const r = recorded(c);
  const it = subscribeData(r.handle, { signal: ac.signal });
  assert.deepStrictEqual(r.live(), [], 'nothing was subscribed');
  assert.strictEqual(c.SubscribeData(() => {}), 1, 'no number was taken');
  c.UnsubscribeData(1);
  await assert.rejects(within(it.next(), 'the rejection with the reason'), (err) => err === 'gone');
  assert.deepStrictEqual(await within(it.next(), 'next() once rejected'), { value: undefined, done: true });
}));

test('a busy consumer: events wait up to highWaterMark, then the policy decides', TIMEOUT, () => withCreate(async (c) => {
  const texts = (events) => events.map((e) => e.info);
  const cases = [
    { overflow: 'drop-oldest', got: ['c', 'd', 'e', 'f'], dropped: 2, still: true },
    { overflow: 'drop-newest', got: ['a', 'b', 'c', 'f'], dropped: 2, still: true },
    // The events that fit are yielded, then the iteration fails.
    { overflow: 'error', got: ['a', 'b', 'c'], dropped: 0, still: false },
  ];
  for (const k of cases) {
    const r = recorded(c);
    const it = subscribeInfo(r.handle, { highWaterMark: 3, overflow: k.overflow });
    for (const t of ['a', 'b', 'c', 'd', 'e']) info(t);
    await until(() => (k.still ? it.dropped === k.dropped : r.live().length === 0), `${k.overflow}: the overflow`);
    assert.strictEqual(r.live().length, k.still ? 1 : 0, `${k.overflow}: subscribed after the overflow`);
    const first = [];
    for (let i = 0; i < 3; i++) first.push((await within(it.next(), `${k.overflow}: buffered event ${i + 1}`)).value);
    // Once the consumer reads again there is room: the next event waits.
    info('f');
    const s = await settled(it.next(), `${k.overflow}: the event after the overflow`);
    const last = s.error || (s.value.done ? [] : [s.value.value]);
    if (k.still) {
      assert.deepStrictEqual(texts([...first, ...last]), k.got, k.overflow);
      await within(it.return(), `${k.overflow}: return()'s answer`);
    } else {
      assert.deepStrictEqual(texts(first), k.got, k.overflow);
      assert.ok(last instanceof Error, 'the overflow rejects next()');
      assert.strictEqual(last.code, 'KOVREN_JS_OVERFLOW');
      assert.strictEqual(last.message, 'subscribeInfo: more than 3 events waited for the consumer');
      assert.deepStrictEqual(await within(it.next(), `${k.overflow}: next() once failed`), { value: undefined, done: true });
    }
    assert.strictEqual(it.dropped, k.dropped, k.overflow);
    assert.deepStrictEqual(r.live(), [], `${k.overflow}: unsubscribed at the end`);
  }

  // The default is 1024 events under "error".
  const r = recorded(c);
  const it = subscribeInfo(r.handle);
  for (let i = 0; i < 1025; i++) info(String(i));
  await until(() => r.live().length === 0, 'the 1025th event to end the subscription');
  const { got, error } = await take(it, 2000);
  assert.strictEqual(got.length, 1024);
  assert.strictEqual(error.code, 'KOVREN_JS_OVERFLOW');
}));

test('several next() calls at once are answered in order', TIMEOUT, () => withCreate(async (c) => {
  const it = subscribeInfo(c);
  const asked = [it.next(), it.next(), it.next()];
  info('1');
  info('2');
  const { value: [a, b] } = await settled(Promise.all(asked.slice(0, 2)), 'the first two events');
  assert.deepStrictEqual([a.value.info, b.value.info], ['1', '2']);
  assert.strictEqual(await state(asked[2]), 'pending');
  await within(it.return(), 'return()\'s answer');
  assert.deepStrictEqual(await within(asked[2], 'the third next() answered by return()'), { value: undefined, done: true });
}));

test('options it cannot use throw at once and subscribe nothing', TIMEOUT, () => withCreate(async (c) => {
  const cases = [
    [5, TypeError, 'ERR_INVALID_ARG_TYPE'],
    [{ signal: 'x' }, TypeError, 'ERR_INVALID_ARG_TYPE'],
    [{ highWaterMark: 0 }, RangeError, 'ERR_OUT_OF_RANGE'],
    [{ highWaterMark: 1.5 }, RangeError, 'ERR_OUT_OF_RANGE'],
    [{ highWaterMark: '3' }, TypeError, 'ERR_INVALID_ARG_TYPE'],
    [{ overflow: 'block' }, TypeError, 'ERR_INVALID_ARG_VALUE'],
  ];
  const r = recorded(c);
  for (const [options, type, code] of cases) {
    assert.throws(() => subscribeInfo(r.handle, options), (err) => err instanceof type && err.code === code, JSON.stringify(options));
  }
  assert.deepStrictEqual(r.live(), [], 'nothing subscribed');
  // What the addon throws for something that is not a plugin handle.
  let thrown;
  try { addon.Create.prototype.SubscribeInfo.call({}, () => {}); } catch (err) { thrown = err; }
  assert.ok(thrown, 'SubscribeInfo on a plain object throws');
  const standIn = { SubscribeInfo: addon.Create.prototype.SubscribeInfo, UnsubscribeInfo: addon.Create.prototype.UnsubscribeInfo };
  assert.throws(() => subscribeInfo(standIn),
    (err) => err.constructor === thrown.constructor && err.message === thrown.message);
  const it = subscribeInfo(c, { highWaterMark: Infinity });
  for (let i = 0; i < 3000; i++) info('x');
  await turns();
  assert.strictEqual((await take(it, 3000)).got.length, 3000);
}));

// Events published from a native thread while the script thread waits in
// the publishing call arrive as one backlog, delivered one after another.
const burst = (count) => h.plugin.publish('echo', { threads: 1, perThread: count, kind: 'info', info: 'b' });

test('a waiting loop takes a burst whole: in order, and a waiting consumer is never over highWaterMark', TIMEOUT,
  () => withCreate(async (c) => {
    for (const highWaterMark of [1, 3, 1024]) {
      const it = subscribeInfo(c, { highWaterMark });
      const calls = [];
      const loop = (async () => {
        for await (const e of it) {
          calls.push(e.call);
          if (calls.length === 2000) break;
        }
      })();
      await turns();
      burst(2000);
      await settled(loop, `highWaterMark ${highWaterMark}: 2000 events`);
      assert.deepStrictEqual(calls, Array.from({ length: 2000 }, (_, i) => i), `highWaterMark ${highWaterMark}`);
      assert.strictEqual(it.dropped, 0);
    }
  }));

// A stand-in handle whose deliver(n) hands the subscriber event n at once,
// so that several events arrive within one turn of the event loop.
function standIn() {
  let subscriber = null;
  return {
    SubscribeInfo(fn) { subscriber = fn; return 1; },
    UnsubscribeInfo() { subscriber = null; },
    deliver: (...calls) => { for (const call of calls) subscriber({ call, func: 0, form: 0, type: 1, info: 'e' }); },
    subscribed: () => subscriber !== null,
  };
}

// What each of `promises` has come to after the microtasks queued so far
// (and no turn of the event loop): 'pending', an event's call number,
// 'done' or the rejection.
async function outcomes(promises) {
  const seen = promises.map(() => 'pending');
  promises.forEach((p, i) => p.then((r) => { seen[i] = r.done ? 'done' : r.value.call; }, (e) => { seen[i] = e; }));
  for (let i = 0; i < 5; i++) await null;
  return seen;
}

test('events of one turn while next() waits: the first at once, the rest at the end of the turn or at highWaterMark', TIMEOUT, async () => {
  const reason = new Error('stop');
  const cases = [
    // Three waiting, three events in one turn: the first answers at once,
    // the others wait for the turn's end.
    { highWaterMark: 1024, waiting: 3, deliver: [1, 2, 3], now: [1, 'pending', 'pending'], afterTurn: [1, 2, 3] },
    // Gathered up to highWaterMark: handed over at once.
    { highWaterMark: 2, waiting: 3, deliver: [1, 2, 3], now: [1, 2, 3], afterTurn: [1, 2, 3] },
    // An abort drops what was gathered: the next waiting next() rejects,
    // later ones answer done.
    { highWaterMark: 1024, waiting: 3, deliver: [1, 2, 3], abort: true, now: [1, reason, 'done'], afterTurn: [1, reason, 'done'] },
    // More events than waiting next() calls: the rest stay buffered, in order.
    { highWaterMark: 1024, waiting: 1, deliver: [1, 2, 3], now: [1], afterTurn: [1], later: [2, 3] },
  ];
  for (const k of cases) {
    const name = JSON.stringify({ ...k, now: undefined, afterTurn: undefined });
    const handle = standIn();
    const ac = new AbortController();
    const it = subscribeInfo(handle, { highWaterMark: k.highWaterMark, signal: ac.signal });
    const asked = Array.from({ length: k.waiting }, () => it.next());
    handle.deliver(...k.deliver);
    if (k.abort) ac.abort(reason);
    assert.deepStrictEqual(await outcomes(asked), k.now, `${name}: within the turn`);
    await turn();
    assert.deepStrictEqual(await outcomes(asked), k.afterTurn, `${name}: after the turn`);
    for (const call of k.later || []) assert.deepStrictEqual((await it.next()).value.call, call, `${name}: buffered`);
    await it.return();
    assert.strictEqual(handle.subscribed(), false, `${name}: unsubscribed`);
  }
});

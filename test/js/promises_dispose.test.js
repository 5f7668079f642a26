'use strict';
// Disposal of the event iterators of kovren-js/promises: Symbol.asyncDispose
// ends the subscription as return() does (also after the iteration ended,
// and rejecting with the unsubscribe error when that throws); `await using`
// ends it with the block where the runtime parses the statement (Node 24,
// Bun, Deno); and the typings take `await using` under a library with the
// symbol.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { WAIT_MS, ranToEnd } = require('../deadline');
const {
  h, turn, promises, withCreate, root,
} = require('./fixtures/promises_common');

const { subscribeInfo, subscribeData } = promises;
const TIMEOUT = { timeout: 60000 };
const hasSymbol = typeof Symbol.asyncDispose === 'symbol';

const AsyncFunction = (async () => {}).constructor;
function parses(source) {
  try {
    new AsyncFunction(source); // eslint-disable-line no-new
    return true;
  } catch (_) {
    return false;
  }
}
const hasAwaitUsing = hasSymbol && parses('await using x = null;');

const raise = (text) => h.plugin.raiseInfo('echo', { call: 1, func: 2, form: 3, type: 4, info: text });

// A handle over `c` listing its live subscriptions; with `refuse`, its
// Unsubscribe ends the subscription and then throws that error.
function recorded(c, refuse = null) {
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
      c[`Unsubscribe${kind}`](n);
      if (refuse) throw refuse;
    };
  }
  return { handle, live: () => [...live] };
}

test('the iterators have Symbol.asyncDispose, a method like the others', { skip: !hasSymbol && 'no Symbol.asyncDispose here' },
  () => withCreate(async (c) => {
    for (const subscribe of [subscribeInfo, subscribeData]) {
      const it = subscribe(c);
      const proto = Object.getPrototypeOf(it);
      const d = Object.getOwnPropertyDescriptor(proto, Symbol.asyncDispose);
      assert.strictEqual(typeof d.value, 'function', subscribe.name);
      assert.deepStrictEqual([d.writable, d.enumerable, d.configurable], [true, false, true], subscribe.name);
      assert.deepStrictEqual(Object.getOwnPropertyDescriptor(proto, 'return').enumerable, false);
      await it.return();
    }
  }));

test('Symbol.asyncDispose ends the subscription as return() does', { ...TIMEOUT, skip: !hasSymbol && 'no Symbol.asyncDispose here' },
  () => withCreate(async (c) => {
    const refusal = new Error('unsubscribe refused');
    const cases = [
      { name: 'with a next() waiting', refuse: null, before: async (it) => [it.next()], resolves: true, waiting: [{ value: undefined, done: true }] },
      { name: 'with events buffered (dropped)', refuse: null, before: async () => { raise('dropped'); await turn(); return []; }, resolves: true, waiting: [] },
      { name: 'after the loop ended it', refuse: null, before: async (it) => { raise('x'); for await (const e of it) { void e; break; } return []; }, resolves: true, waiting: [], unsubscribes: 0 },
      { name: 'when unsubscribing throws', refuse: refusal, before: async (it) => [it.next()], resolves: false, waiting: [{ value: undefined, done: true }] },
    ];
    for (const k of cases) {
      const r = recorded(c, k.refuse);
      const it = subscribeInfo(r.handle);
      const waiting = await k.before(it);
      const wasLive = r.live().length;
      const outcome = await it[Symbol.asyncDispose]().then((v) => ({ value: v }), (e) => ({ error: e }));
      if (k.resolves) assert.deepStrictEqual(outcome, { value: undefined }, k.name);
      else assert.strictEqual(outcome.error, refusal, `${k.name}: rejects with the unsubscribe error`);
      assert.strictEqual(wasLive, k.unsubscribes === 0 ? 0 : 1, `${k.name}: subscribed before`);
      assert.deepStrictEqual(r.live(), [], `${k.name}: unsubscribed`);
      assert.deepStrictEqual(await Promise.all(waiting), k.waiting, `${k.name}: the waiting next() calls`);
      raise('after');
      await turn();
      assert.deepStrictEqual(await it.next(), { value: undefined, done: true }, `${k.name}: done afterwards`);
      // A second disposal has nothing left to end.
      assert.deepStrictEqual(await it[Symbol.asyncDispose](), undefined, `${k.name}: disposed again`);
    }
  }));

test('await using ends the subscription with the block', { ...TIMEOUT, skip: !hasAwaitUsing && 'this runtime does not parse await using' },
  () => withCreate(async (c) => {
    const blocks = require('./fixtures/promises_await_using');
    const boom = new Error('the block failed');
    const refusal = new Error('unsubscribe refused');
    const cases = [
      { name: 'a block that ends', run: blocks.blockEnds, expect: { value: 'inside' } },
      { name: 'a for await left by return', run: blocks.loopInBlock, expect: { value: 'looped' } },
      { name: 'a block that throws', run: blocks.bodyThrows, expect: { error: boom } },
      { name: 'an ending whose unsubscribe throws', run: blocks.blockEnds, refuse: refusal, expect: { error: refusal } },
      // Both failed: the language wraps them (error: the disposal's, suppressed: the block's).
      { name: 'both', run: blocks.bodyThrows, refuse: refusal, expect: { suppressed: [refusal, boom] } },
    ];
    for (const k of cases) {
      const r = recorded(c, k.refuse || null);
      let subscribed = 0;
      const iterate = () => {
        const it = subscribeInfo(r.handle);
        subscribed = r.live().length;
        return it;
      };
      const outcome = await k.run(iterate, async (text) => assert.strictEqual(raise(text), null), boom)
        .then((value) => ({ value }), (error) => ({ error }));
      assert.strictEqual(subscribed, 1, `${k.name}: subscribed in the block`);
      assert.deepStrictEqual(r.live(), [], `${k.name}: unsubscribed at the end of the block`);
      if (k.expect.suppressed) {
        assert.ok(outcome.error instanceof SuppressedError, `${k.name}: a SuppressedError`);
        assert.deepStrictEqual([outcome.error.error, outcome.error.suppressed], k.expect.suppressed, k.name);
      } else if (k.expect.error) {
        assert.strictEqual(outcome.error, k.expect.error, k.name);
      } else {
        assert.deepStrictEqual(outcome, k.expect, k.name);
      }
    }
  }));

test('the typings take await using and the disposer under esnext.disposable', TIMEOUT, () => {
  const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
  const project = path.join(__dirname, 'fixtures', 'promises_esnext_types');
  const r = ranToEnd(process.execPath, [tsc, '-p', project, '--pretty', 'false'], 'tsc on the esnext.disposable usage', { cwd: root }, 4 * WAIT_MS);
  assert.strictEqual(r.status, 0, `tsc failed:\n${r.stdout}${r.stderr}`);
});

'use strict';
// One AbortSignal shared by many operations of kovren-js/promises: the
// signal holds one abort listener however many tasks, calls and iterations
// are pending on it, no MaxListenersExceededWarning is emitted at any count,
// the listener goes with the last operation to settle, and an abort cancels
// each pending task exactly once and rejects (or ends) each operation with
// the reason.
const test = require('node:test');
const assert = require('node:assert');
const events = require('node:events');
const {
  h, ensureKernel, until, promises, task, withCreate,
} = require('./fixtures/promises_common');

const { assignTask, directCall, subscribeInfo } = promises;
const TIMEOUT = { timeout: 120000 };

const listeners = (signal) => events.getEventListeners(signal, 'abort').length;

// The warnings the process emits while `body` runs and a few turns after
// (Node emits them from a later tick).
async function warningsDuring(body) {
  const seen = [];
  const onWarning = (w) => seen.push(`${w.name}: ${w.message}`);
  process.on('warning', onWarning);
  try {
    await body();
    for (let i = 0; i < 3; i++) await new Promise((resolve) => setImmediate(resolve));
  } finally {
    process.off('warning', onWarning);
  }
  return seen;
}

// A Kernel stand-in that counts CancelTask calls per tasker id.
function countingKernel(kernel) {
  const cancels = new Map();
  return {
    handle: {
      AssignTask: (t, cb) => kernel.AssignTask(t, cb),
      CancelTask: (id) => {
        cancels.set(id, (cancels.get(id) || 0) + 1);
        return kernel.CancelTask(id);
      },
    },
    cancels,
  };
}

// What each kind of operation needs to be started and kept pending, and what
// is left to release once it was aborted. start(signal) returns the promise
// of its ending (the iteration's first next() for a subscription).
const KINDS = {
  task: {
    setup() {
      h.kernel.scriptAssign({ mode: 'hold' });
      const counted = countingKernel(ensureKernel());
      return {
        start: (signal) => assignTask(counted.handle, task(), { signal }),
        pending: () => h.kernel.heldTasks().length,
        // Every held task was cancelled once; the kernel reports them itself.
        afterAbort(count) {
          assert.strictEqual(counted.cancels.size, count, 'every task was cancelled');
          assert.ok([...counted.cancels.values()].every((n) => n === 1), 'each task was cancelled once');
          assert.deepStrictEqual(h.kernel.heldTasks(), []);
        },
        settleAll: () => {
          for (const id of h.kernel.heldTasks()) h.kernel.reportTask({ taskerId: id, resultData: 'done' });
        },
      };
    },
  },
  call: {
    setup(c) {
      h.plugin.scriptAsync('echo', { mode: 'hold' });
      const release = () => {
        for (const callerId of h.plugin.heldCalls('echo')) h.plugin.raiseCall('echo', { callerId, resultData: 'done' });
      };
      return {
        start: (signal) => directCall(c, 1, 2, 'held', { signal }),
        pending: () => h.plugin.heldCalls('echo').length,
        // The addon cannot cancel a call: the plugin's late results are dropped.
        afterAbort: release,
        settleAll: release,
      };
    },
  },
  subscription: {
    setup(c) {
      const its = [];
      return {
        start: (signal) => {
          const it = subscribeInfo(c, { signal });
          its.push(it);
          return it.next();
        },
        pending: () => its.length,
        afterAbort: () => {},
        settleAll: () => {
          h.plugin.raiseInfo('echo', { call: 1, func: 2, form: 3, type: 4, info: 'one' });
          return Promise.all(its.map((it) => it.return()));
        },
      };
    },
  },
};

for (const [kind, { setup }] of Object.entries(KINDS)) {
  for (const count of [1, 11, 10000]) {
    test(`${count} pending ${kind}(s) on one signal: one listener, no warning, each aborted once with the reason`, TIMEOUT,
      () => withCreate(async (c) => {
        const k = setup(c);
        const ac = new AbortController();
        const ended = [];
        const warnings = await warningsDuring(async () => {
          for (let i = 0; i < count; i++) ended.push(k.start(ac.signal).then(() => 'settled', (e) => e));
          assert.strictEqual(k.pending(), count, `${count} pending`);
          assert.strictEqual(listeners(ac.signal), 1, 'one abort listener');
          const reason = new Error('stop them all');
          ac.abort(reason);
          assert.strictEqual(listeners(ac.signal), 0, 'the listener went with the abort');
          const outcomes = await Promise.all(ended);
          assert.strictEqual(outcomes.filter((o) => o === reason).length, count, 'each rejected with the reason');
          k.afterAbort(count);
        });
        assert.deepStrictEqual(warnings, []);
      }));
  }

  test(`${kind}s settling on their own: the listener stays until the last one, and a later abort does nothing`, TIMEOUT,
    () => withCreate(async (c) => {
      const k = setup(c);
      const ac = new AbortController();
      const first = k.start(ac.signal);
      const second = k.start(ac.signal);
      assert.strictEqual(listeners(ac.signal), 1);
      await k.settleAll();
      await Promise.all([first, second]);
      await until(() => listeners(ac.signal) === 0, 'the listener to go with the last settlement');
      ac.abort();
      if (kind === 'task') assert.deepStrictEqual(h.kernel.heldTasks(), []);
    }));
}

test('tasks, calls and iterations sharing a signal hold one listener; another signal\'s operations stay', TIMEOUT,
  () => withCreate(async (c) => {
    h.kernel.scriptAssign({ mode: 'hold' });
    h.plugin.scriptAsync('echo', { mode: 'hold' });
    const counted = countingKernel(ensureKernel());
    const shared = new AbortController();
    const other = new AbortController();
    const onShared = [
      assignTask(counted.handle, task(), { signal: shared.signal }),
      assignTask(counted.handle, task(), { signal: shared.signal }),
      directCall(c, 1, 2, 'a', { signal: shared.signal }),
      subscribeInfo(c, { signal: shared.signal }).next(),
    ].map((p) => p.catch((e) => e));
    const sharedIds = h.kernel.heldTasks();
    const kept = assignTask(counted.handle, task(), { signal: other.signal });
    // Found by difference: the kernel hands out ids in no promised order
    // (reused ones come first), and heldTasks() promises none either.
    const [keptId] = h.kernel.heldTasks().filter((id) => !sharedIds.includes(id));
    assert.deepStrictEqual([listeners(shared.signal), listeners(other.signal)], [1, 1]);

    shared.abort();
    for (const outcome of await Promise.all(onShared)) assert.strictEqual(outcome, shared.signal.reason);
    assert.strictEqual(counted.cancels.has(keptId), false, 'the other signal\'s task was not cancelled');
    assert.strictEqual(counted.cancels.size, 2);
    assert.deepStrictEqual(h.kernel.heldTasks(), [keptId]);
    assert.deepStrictEqual([listeners(shared.signal), listeners(other.signal)], [0, 1]);

    h.kernel.reportTask({ taskerId: keptId, resultData: 'kept' });
    assert.strictEqual((await kept).result_data, 'kept');
    assert.strictEqual(listeners(other.signal), 0);
    for (const callerId of h.plugin.heldCalls('echo')) h.plugin.raiseCall('echo', { callerId });
  }));

test('a stand-in that answers inside the call settles at once and leaves nothing on the signal', TIMEOUT, async () => {
  const ac = new AbortController();
  const inline = { return_code: 0, return_info: 'ok', tasker_id: 5, serialize_type: 0, result_data: 'inline' };
  const kernel = {
    AssignTask: (t, cb) => { cb(inline); return { return_code: 0, return_info: 'accepted', tasker_id: 5 }; },
    CancelTask: () => assert.fail('nothing to cancel'),
  };
  const create = {
    DirectCall: (first, second, text, cb) => { cb({ ...inline, return_code: -2, return_info: 'failed inline' }); return '{"return_code":0}'; },
  };
  assert.strictEqual(await assignTask(kernel, task(), { signal: ac.signal }), inline);
  const e = await directCall(create, 1, 2, 'x', { signal: ac.signal }).catch((err) => err);
  assert.deepStrictEqual([e.code, e.message], ['KOVREN_JS_FAILED', 'failed inline']);
  assert.strictEqual(listeners(ac.signal), 0);
  ac.abort();
});

'use strict';
// Library operations that throw under the plugin binding: a Create
// construction fails with its own text and leaves nothing registered and no
// kernel reference; a DirectCall hands the script caller an Error and leaves
// no pending call and no function that keeps the process alive.
const test = require('node:test');
const assert = require('node:assert');
const {
  addon, h, ensureKernel, collected, attachable, until, runChild, CHILD_PRELUDE, gc, turn,
} = require('./fixtures/plugin_common');

const T = { timeout: 90000 };
const FAULTS = [
  ['std', { what: 'plugin exploded' }, 'plugin exploded', 'plugin exploded'],
  ['non-std', { nonStd: true }, '未知！', 'DirectCall 异步任务下达异常！'],
];
// [library side, operation]
const CONSTRUCT_OPS = [
  ['kernel', 'GetInstance'],
  ['plugin', 'GetInstance'],
  ['plugin', 'GetPluginX'],
  ['plugin', 'SetCallback'],
];

const side = (which) => (which === 'kernel' ? h.kernel : h.plugin);

test('a Create construction whose library operation throws', async (t) => {
  ensureKernel();
  for (const [which, op] of CONSTRUCT_OPS) {
    for (const [kind, fault, tail] of FAULTS) {
      await t.test(`${which} ${op}, ${kind}`, async () => {
        h.reset();
        const before = h.kernel.counters().refCount;
        const receiver = h.plugin.counters().plugins.echo.receiver;
        side(which).throwFrom(op, fault);
        let thrown;
        try {
          new addon.Create('echo'); // eslint-disable-line no-new
        } catch (e) {
          thrown = e;
        } finally {
          side(which).throwFrom(op, null);
        }
        assert.ok(thrown instanceof Error);
        assert.strictEqual(thrown.message, `JS_Create 实例 echo 创建异常！${tail}`);
        assert.strictEqual(thrown.plugin_name, 'echo');
        // No kernel reference, not registered under the name, not the
        // plugin's receiver.
        assert.strictEqual(h.kernel.counters().refCount, before);
        assert.strictEqual(attachable('echo'), false);
        assert.strictEqual(h.plugin.counters().plugins.echo.receiver, receiver);
        // The name is free at once.
        let c = new addon.Create('echo');
        assert.strictEqual(c.DirectCall(1, 2, 'after'), 'after');
        assert.strictEqual(h.kernel.counters().refCount, before + 1);
        c = null;
        await collected('echo');
        await until(() => h.kernel.counters().refCount === before, 'the kernel reference back');
      });
    }
  }
});

// The plugin keeps calling a receiver it had before (here: an earlier
// Create's, which the library refused to withdraw), and a later Create's
// SetCallback throws. That Create's state is freed once its object is
// collected, so the receiver must not route to it: the reports that keep
// coming reach nobody (a use after free under AddressSanitizer otherwise).
test('a Create whose SetCallback throws leaves nothing routed to it', T, async () => {
  ensureKernel();
  h.reset();
  h.unfriendly([...new Set([...h.unfriendly(), 'throw_withdraw'])]);
  try {
    let earlier = new addon.Create('echo');
    const receiver = h.plugin.counters().plugins.echo.receiver;
    earlier = null; // eslint-disable-line no-unused-vars
    await collected('echo');
    assert.strictEqual(h.plugin.counters().plugins.echo.receiver, receiver,
      'the earlier receiver stays with the plugin');
    h.plugin.throwFrom('SetCallback', { what: 'no receiver' });
    try {
      assert.throws(() => new addon.Create('echo'),
        (e) => e.message === 'JS_Create 实例 echo 创建异常！no receiver');
    } finally {
      h.plugin.throwFrom('SetCallback', null);
    }
    for (let round = 0; round < 10; round++) {
      gc();
      await turn();
      await new Promise((resolve) => setTimeout(resolve, 2));
      assert.strictEqual(h.plugin.raiseInfo('echo', { call: round, info: 'late' }), null);
      assert.strictEqual(h.plugin.raiseData('echo', { call: round, data: 'late' }), null);
      assert.strictEqual(h.plugin.raiseCall('echo', { callerId: 7, func: 1 }),
        'ReturnCall 调用回调异常！调用 1 7 不存在！');
    }
    // A later Create gets the plugin's reports again.
    let c = new addon.Create('echo');
    const seen = [];
    const n = c.SubscribeInfo((e) => seen.push(e.info));
    assert.strictEqual(h.plugin.raiseInfo('echo', { info: 'heard' }), null);
    await until(() => seen.length === 1, 'the info event for the later Create');
    assert.deepStrictEqual(seen, ['heard']);
    // The subscription holds the Create until it ends.
    c.UnsubscribeInfo(n);
    c = null; // eslint-disable-line no-unused-vars
    await collected('echo');
  } finally {
    h.reset();
  }
});

test('a DirectCall whose library operation throws throws an Error with its text', async (t) => {
  ensureKernel();
  const c = new addon.Create('echo');
  const rows = [
    { op: ['plugin', 'CallSync'], call: () => c.DirectCall(1, 2, 'sync') },
    { op: ['kernel', 'GetCallerID'], call: (cb) => c.DirectCall(1, 2, 'async', cb) },
    { op: ['plugin', 'CallAsync'], call: (cb) => c.DirectCall(1, 2, 'async', cb) },
  ];
  for (const { op: [which, op], call } of rows) {
    for (const [kind, fault, , text] of FAULTS) {
      await t.test(`${which} ${op}, ${kind}`, async () => {
        h.reset();
        h.plugin.scriptAsync('echo', { mode: 'hold' });
        const called = [];
        const asyncBefore = h.plugin.counters().plugins.echo.asyncCalls;
        side(which).throwFrom(op, fault);
        try {
          assert.throws(() => call(() => called.push(1)), (e) => e instanceof Error && e.message === text);
        } finally {
          side(which).throwFrom(op, null);
        }
        if (op === 'CallAsync') {
          // The plugin got the call (and its caller id) before it threw;
          // nothing is pending under that id.
          const { callerId } = h.plugin.lastAsync();
          assert.deepStrictEqual(h.plugin.heldCalls('echo'), []);
          assert.strictEqual(h.plugin.raiseCall('echo', { callerId, func: 1 }),
            `ReturnCall 调用回调异常！调用 1 ${callerId} 不存在！`);
        }
        if (op === 'GetCallerID') {
          assert.strictEqual(h.plugin.counters().plugins.echo.asyncCalls, asyncBefore);
        }
        // The binding works on.
        assert.strictEqual(c.DirectCall(1, 2, 'sync again'), 'sync again');
        const reply = JSON.parse(c.DirectCall(1, 2, 'x', (r) => called.push(r.caller_id)));
        assert.strictEqual(reply.return_code, 0);
        assert.strictEqual(h.plugin.raiseCall('echo', { callerId: reply.caller_id, func: 1 }), null);
        await until(() => called.length === 1, 'the later call\'s result');
        assert.deepStrictEqual(called, [reply.caller_id]);
      });
    }
  }
});

test('a throwing asynchronous DirectCall does not keep the process alive', T, async (t) => {
  for (const [which, op] of [['kernel', 'GetCallerID'], ['plugin', 'CallAsync']]) {
    for (const [kind, fault, , text] of FAULTS) {
      await t.test(`${which} ${op}, ${kind}`, async () => {
        const r = await runChild(`${CHILD_PRELUDE}
          h.reset();
          ensureKernel();
          const c = new addon.Create('echo');
          h.${which}.throwFrom(${JSON.stringify(op)}, ${JSON.stringify(fault)});
          let message;
          try {
            c.DirectCall(1, 2, 'x', () => console.log('CALLED'));
          } catch (e) {
            message = e.message;
          }
          h.${which}.throwFrom(${JSON.stringify(op)}, null);
          console.log('RESULT ' + JSON.stringify({ message, alive: !!c }));
        `);
        assert.strictEqual(r.signal, null, `the child did not end by itself\n${r.stderr}`);
        assert.strictEqual(r.code, 0, r.stderr);
        const line = r.stdout.split('\n').find((l) => l.startsWith('RESULT '));
        assert.ok(line, r.stdout + r.stderr);
        assert.deepStrictEqual(JSON.parse(line.slice(7)), { message: text, alive: true });
        assert.ok(!r.stdout.includes('CALLED'));
      });
    }
  }
});

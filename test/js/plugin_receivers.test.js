'use strict';
// What the plugin is handed and who hears it: results and events only for
// the binding that is registered now, and a plugin that goes on reporting
// after the addon asked it to stop (or after that request threw). Workers
// racing for one name are in ownership.test.js.
// Each case runs in a process of its own so that a crash is a signal, not a
// lost runner; the library switches of the environment apply inside.
const test = require('node:test');
const assert = require('node:assert');
const { runChild, okChild, CHILD_PRELUDE } = require('./fixtures/plugin_common');

const T = { timeout: 120000 };

test('a result or event for a binding that is gone reaches no later binding', T, async () => {
  const out = okChild(await runChild(`${CHILD_PRELUDE}
    (async () => {
      h.reset(); ensureKernel();
      h.plugin.scriptAsync('echo', { mode: 'hold' });
      const got = [];
      let first = new addon.Create('echo');
      // Through a handle: the work holds the handle, not the Create, which
      // goes with its subscription and its call still outstanding.
      const handle = new addon.GetCreate('echo');
      handle.SubscribeInfo(() => got.push('first info'));
      const { caller_id: old } = JSON.parse(handle.DirectCall(1, 2, 'old', () => got.push('first call')));
      first = null;
      await collected('echo');
      const second = new addon.Create('echo');
      const sub = second.SubscribeInfo((o) => got.push('second ' + o.info));
      const { caller_id: mine } = JSON.parse(second.DirectCall(1, 2, 'new', (r) => got.push('second call ' + r.result_data)));
      const late = h.plugin.raiseCall('echo', { callerId: old, func: 1, resultData: 'late' });
      const answered = h.plugin.raiseCall('echo', { callerId: mine, func: 1, resultData: 'mine' });
      h.plugin.raiseInfo('echo', { info: 'now' });
      await until(() => got.length >= 2, 'the second binding\\'s deliveries');
      for (let i = 0; i < 10; i++) await turn();
      second.UnsubscribeInfo(sub);
      console.log(JSON.stringify({ late, answered, old, got: got.sort() }));
    })();
  `));
  assert.strictEqual(out.late, `ReturnCall 调用回调异常！调用 1 ${out.old} 不存在！`);
  assert.strictEqual(out.answered, null);
  assert.deepStrictEqual(out.got, ['second call mine', 'second now']);
});

// The plugin keeps the receiver: with withdrawals refused and replacements
// that do not wait, the ticker publishes without pause while Create objects
// are built, subscribed through a handle (whose work does not hold the
// Create), left with pending calls and collected.
// Nothing may reach a collected binding (the sanitizer runs see it) and each
// new binding hears the plugin again.
test('a plugin that keeps reporting through collections, refused withdrawals and replacements that do not wait', T, async () => {
  const out = okChild(await runChild(`${CHILD_PRELUDE}
    (async () => {
      h.reset(); ensureKernel();
      h.unfriendly([...new Set([...h.unfriendly(), 'throw_withdraw', 'nonquiescent'])]);
      h.plugin.setTickerRate(20000);
      const rounds = [];
      for (let round = 0; round < 20; round++) {
        let heard = 0;
        await (async () => {
          const c = new addon.Create('ticker');
          const handle = new addon.GetCreate('ticker');
          handle.SubscribeInfo(() => { heard++; });
          handle.SubscribeData(() => { heard++; });
          new addon.GetCreate('ticker').SubscribeInfo(() => { heard++; });
          h.plugin.scriptAsync('ticker', { mode: 'hold' });
          handle.DirectCall(1, 1, 'left pending', () => {});
          await until(() => heard > 3, 'ticker events');
          // Read after the wait, so that it lives through it: a runtime may
          // collect an object that no code reads any more at once (Bun).
          if (!(c instanceof addon.Create)) throw new Error('not a Create');
        })();
        // Collected while the ticker publishes; afterwards the plugin's
        // threads still find a receiver where the withdrawal was refused.
        await collected('ticker');
        // The events queued before are delivered (a runtime may deliver
        // one per turn of its loop): the subscriptions' targets go behind
        // them, the pending call's with the binding.
        await polled(() => h.counts().total.liveTargets === 0, 'round ' + round + ': the events queued before the collection');
        const before = heard;
        const after = h.plugin.publish('ticker', { threads: 4, perThread: 200, kind: round % 2 ? 'info' : 'data', info: 'after' });
        for (let i = 0; i < 5; i++) await turn();
        rounds.push({ heard: before > 3, unheardAfter: heard === before, thrownAfter: after.thrown });
      }
      const thrown = h.plugin.caught().filter((t) => /Return(Info|Data)/.test(t));
      console.log(JSON.stringify({ rounds: rounds.every((r) => r.heard && r.unheardAfter && r.thrownAfter === 0), sample: rounds[0], thrown }));
      process.exit(0);
    })();
  `));
  assert.deepStrictEqual(out, { rounds: true, sample: { heard: true, unheardAfter: true, thrownAfter: 0 }, thrown: [] });
});

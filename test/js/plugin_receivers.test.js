'use strict';
// What the plugin is handed and who hears it: one Create per name even when
// several environments construct it at the same moment, results and events
// only for the binding that is registered now, and a plugin that goes on
// reporting after the addon asked it to stop (or after that request threw).
// Each case runs in a process of its own so that a crash is a signal, not a
// lost runner; the library switches of the environment apply inside.
const test = require('node:test');
const assert = require('node:assert');
const { runChild, CHILD_PRELUDE } = require('./fixtures/plugin_common');

const T = { timeout: 120000 };

function okChild(r) {
  assert.strictEqual(r.signal, null, `killed by a signal\n${r.stderr}`);
  assert.strictEqual(r.code, 0, r.stderr);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

// Workers that wait at a shared flag, then all construct `name` at once and
// say what they got; the one that won keeps its Create and answers calls.
const RACER = `
  const { parentPort, workerData } = require('node:worker_threads');
  const addon = require(process.cwd() + '/index.js');
  const flag = new Int32Array(workerData.flag);
  Atomics.add(flag, 1, 1);
  Atomics.wait(flag, 0, 0);
  let c = null;
  let outcome;
  try { c = new addon.Create(workerData.name); outcome = 'created'; } catch (e) { outcome = e.message; }
  parentPort.postMessage({ outcome });
  parentPort.on('message', (m) => {
    if (m === 'call') {
      c.SubscribeInfo((o) => parentPort.postMessage({ info: o.info }));
      c.DirectCall(1, 2, 'winner', (r) => parentPort.postMessage({ result: r.result_data }));
    }
    if (m === 'drop') { c = null; parentPort.close(); }
  });
`;

test('environments constructing one name at once: one Create, the others refused, the one not deaf', T, async () => {
  const out = okChild(await runChild(`${CHILD_PRELUDE}
    const { Worker } = require('node:worker_threads');
    const ROUNDS = 6;
    const RACERS = 8;
    (async () => {
      h.reset(); ensureKernel();
      const rounds = [];
      for (let round = 0; round < ROUNDS; round++) {
        const flag = new Int32Array(new SharedArrayBuffer(8));
        const calls = h.plugin.counters().plugins.echo.setCallbackCalls;
        const workers = [];
        const outcomes = [];
        for (let i = 0; i < RACERS; i++) {
          const w = new Worker(${JSON.stringify(RACER)}, { eval: true, workerData: { flag: flag.buffer, name: 'echo' } });
          const messages = [];
          w.on('message', (m) => messages.push(m));
          workers.push({ w, messages });
        }
        await until(() => Atomics.load(flag, 1) === RACERS, 'every racer at the start');
        Atomics.store(flag, 0, 1);
        Atomics.notify(flag, 0);
        await until(() => workers.every((x) => x.messages.length === 1), 'every outcome');
        for (const x of workers) outcomes.push(x.messages[0].outcome);
        const winners = workers.filter((x) => x.messages[0].outcome === 'created');
        // The winner hears the plugin: its subscription and its call.
        let heard = false;
        if (winners.length === 1) {
          const win = winners[0];
          win.w.postMessage('call');
          await until(() => h.plugin.lastAsync() && h.plugin.counters().plugins.echo.asyncCalls > 0
            && win.messages.some((m) => m.result === 'winner'), 'the winner\\'s result');
          // Attachable from here, and the same binding.
          const g = new addon.GetCreate('echo');
          let mine = null;
          g.SubscribeInfo((o) => { mine = o.info; });
          h.plugin.raiseInfo('echo', { info: 'round ' + round });
          await until(() => mine && win.messages.some((m) => m.info === 'round ' + round), 'both subscribers');
          heard = true;
        }
        rounds.push({
          winners: winners.length,
          refused: outcomes.filter((o) => o === 'JS_Create 实例 echo 已经存在！').length,
          registrations: h.plugin.counters().plugins.echo.setCallbackCalls - calls,
          heard,
        });
        await Promise.all(workers.map((x) => x.w.terminate()));
        await collected('echo');
      }
      console.log(JSON.stringify(rounds));
    })();
  `));
  for (const r of out) {
    assert.deepStrictEqual(r, { winners: 1, refused: 7, registrations: 1, heard: true });
  }
});

test('a result or event for a binding that is gone reaches no later binding', T, async () => {
  const out = okChild(await runChild(`${CHILD_PRELUDE}
    (async () => {
      h.reset(); ensureKernel();
      h.plugin.scriptAsync('echo', { mode: 'hold' });
      const got = [];
      let first = new addon.Create('echo');
      first.SubscribeInfo(() => got.push('first info'));
      const { caller_id: old } = JSON.parse(first.DirectCall(1, 2, 'old', () => got.push('first call')));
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
// are built, subscribed, left with pending calls and collected.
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
          c.SubscribeInfo(() => { heard++; });
          c.SubscribeData(() => { heard++; });
          new addon.GetCreate('ticker').SubscribeInfo(() => { heard++; });
          h.plugin.scriptAsync('ticker', { mode: 'hold' });
          c.DirectCall(1, 1, 'left pending', () => {});
          await until(() => heard > 3, 'ticker events');
        })();
        // Collected while the ticker publishes; afterwards the plugin's
        // threads still find a receiver where the withdrawal was refused.
        await collected('ticker');
        for (let i = 0; i < 20; i++) await turn(); // events queued before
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

'use strict';
// How native events reach script callbacks: once each, whole, with `this`
// undefined, surviving a throwing callback, results and subscriptions served
// in turn (a result is not held behind a flood of events, and the event loop
// gets its turns), keeping the process alive exactly as long as something
// can still arrive, and safe across worker teardown.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { h, setUp } = require('./fixtures/core_env');
const { polled, ranToEnd } = require('../deadline');
const { runtime, assertReportOrder } = require('../runtime');

// A few turns of the event loop: time for a second, wrong delivery to show.
const someTurns = () => new Promise((r) => setTimeout(r, 20));

const child = (scenario) => ranToEnd(process.execPath,
  [path.join(__dirname, 'fixtures', 'core_dispatch_child.js'), scenario], `the end of the "${scenario}" process`);

const { addon } = setUp();

test('events arrive whole, once, with this undefined', async () => {
  const ticker = new addon.Create('ticker');
  const got = [];
  const n = ticker.SubscribeInfo(function (e) { got.push({ self: this, e }); });
  assert.strictEqual(h.plugin.raiseInfo('ticker', { call: 7, func: 1, form: 2, type: 3, info: 'a\0b\0' }), null);
  assert.strictEqual(got.length, 0, 'nothing is delivered while native code runs');
  await polled(() => got.length >= 1, 'the raised info event');
  await someTurns();
  ticker.UnsubscribeInfo(n);
  assert.strictEqual(got.length, 1);
  assert.strictEqual(got[0].self, undefined);
  assert.deepStrictEqual(got[0].e, { call: 7, func: 1, form: 2, type: 3, info: 'a\0b\0' });
  assert.strictEqual(got[0].e.info.length, 4);
});

test('a result reported inside the call is delivered once, after the call returned', async () => {
  h.plugin.scriptAsync('echo', { mode: 'report', report: { returnCode: 0, returnInfo: 'ok', resultData: 'x\0y' } });
  const echo = new addon.Create('echo');
  const results = [];
  let returned = false;
  const reply = JSON.parse(echo.DirectCall(1, 2, 'in', (r) => results.push({ returned, r })));
  returned = true;
  await polled(() => results.length >= 1, 'the result reported inside the call');
  await someTurns();
  assert.strictEqual(results.length, 1);
  assert.strictEqual(results[0].returned, true);
  assert.strictEqual(results[0].r.caller_id, reply.caller_id);
  assert.strictEqual(results[0].r.result_data, 'x\0y');
  h.plugin.scriptAsync('echo', { mode: 'run' });
});

test('results queued behind a flood of events, and the event loop\'s own turns, come within a few loop turns, long before the flood is through', () => {
  const r = child('flood');
  assert.strictEqual(r.status, 0, `exit ${r.status}\n${r.stderr}`);
  const at = JSON.parse(r.stdout);
  // Counted in turns of the event loop from the moment they were queued:
  // a result waits for at most one share of the flood's lane, within which
  // the channel ends a run a few times at most; the flood behind it takes
  // one turn per 500 deliveries at least (the channel's bound on a run).
  const mostTurns = 8;
  const floodTurns = Math.floor((at.events - at.queueAt) / 500);
  assert.ok(at.flood >= floodTurns, `the flood took ${at.flood} turns, fewer than ${floodTurns}`);
  for (const k of ['task', 'call']) {
    assert.ok(at[k] <= mostTurns, `the ${k} result came ${at[k]} turns after it was queued (flood: ${at.flood})`);
  }
  // Bun runs the addon's hand-overs to the loop back to back too and lets
  // its timers and immediates run only after a dozen or so of them
  // (docs/api.md): later, but still long before the flood is through.
  const turnBy = runtime === 'bun' ? at.flood / 2 : mostTurns;
  for (const k of ['immediate', 'timer']) {
    assert.ok(at[k] <= turnBy, `the ${k} ran ${at[k]} turns after it was set (flood: ${at.flood})`);
  }
});

test('child processes: delivery after a throw, lifetime of the event loop, worker teardown', () => {
  const cases = [
    ['throwing-callback', ['uncaught boom from subscriber', 'uncaught "plain value"', 'seen 1,2,3']],
    ['alive-until-released', ['still alive', 'released']],
    ['alive-until-result', ['raising', 'result late']],
    ['terminate-while-queuing', ['all workers terminated']],
  ];
  for (const [scenario, lines] of cases) {
    const r = child(scenario);
    assert.strictEqual(r.signal, null, `${scenario}: ended by ${r.signal}\n${r.stderr}`);
    assert.strictEqual(r.status, 0, `${scenario}: exit ${r.status}\n${r.stderr}`);
    assertReportOrder(r.stdout.trim().split('\n'), lines, (l) => l.startsWith('uncaught '), scenario);
  }
});

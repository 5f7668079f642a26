'use strict';
// Drives the local library builds through the test harness alone (no addon):
// one scripted behaviour of each library, plus the default paths they stand in
// for.
const test = require('node:test');
const assert = require('assert');
const h = require('../harness');
const { polled } = require('../deadline');

const waitFor = (pred, what) => polled(pred, what, { everyMs: 5 });

function withKernel(cfg) {
  h.kernel.create({ local_cpu_thread: 2, ...cfg });
  h.kernel.addRef();
  h.kernel.useRecorder(true);
}

function dropKernel() {
  h.kernel.useRecorder(false);
  h.kernel.delRef();
}

test('the local kernel build does as it is scripted', async (t) => {
  // These show the builds' default behaviour, whatever the environment asks.
  t.beforeEach(() => { h.reset(); h.unfriendly(''); });

  await t.test('constructor faults are thrown, std and non-std', () => {
    for (const [fault, message] of [[{ what: 'no licence' }, 'no licence'], [{ nonStd: true }, 'unknown']]) {
      h.reset();
      h.kernel.setConstructFault(fault);
      assert.throws(() => h.kernel.create({}), { message });
      assert.strictEqual(h.kernel.counters().instance, false);
      assert.strictEqual(h.kernel.counters().constructFaults, 1);
    }
  });

  await t.test('scripted report from inside AssignTask reaches the receiver', async () => {
    withKernel();
    try {
      h.kernel.scriptAssign({
        mode: 'report',
        report: { a: 4, c: 5, d: 6, serializeType: 7, returnCode: 8, returnInfo: 'inf', resultData: 'dat' },
      });
      const id = h.kernel.nextTaskerId();
      assert.deepStrictEqual(h.kernel.assign({ taskerId: id, methodId: 0, commonArgs: 'x' }), [0, 'task accepted']);
      assert.deepStrictEqual(h.kernel.takeReports(), [{
        a: 4, taskerId: id, c: 5, d: 6, serializeType: 7, returnCode: 8, returnInfo: 'inf', resultData: 'dat',
      }]);
      assert.strictEqual(h.kernel.lastTasker().commonArgs, 'x');
    } finally {
      dropKernel();
    }
  });

  await t.test('default run echoes and joins split parts in order', async () => {
    withKernel();
    try {
      const id = h.kernel.nextTaskerId();
      assert.strictEqual(h.kernel.assign({ taskerId: id, methodId: 0, splitSize: 3, customArgs: ['a', 'b', 'c'] })[0], 0);
      const [r] = await waitFor(() => { const got = h.kernel.takeReports(); return got.length ? got : null; }, 'report');
      assert.strictEqual(r.taskerId, id);
      assert.strictEqual(r.resultData, 'abc');
      assert.strictEqual(r.c, 3);
    } finally {
      dropKernel();
    }
  });

  await t.test('held task is reported later from a native thread, then forgotten', () => {
    withKernel();
    try {
      h.kernel.scriptAssign({ mode: 'hold' });
      const id = h.kernel.nextTaskerId();
      h.kernel.assign({ taskerId: id, methodId: 0 });
      assert.deepStrictEqual(h.kernel.heldTasks(), [id]);
      assert.strictEqual(h.kernel.reportTask({ taskerId: id, returnCode: 0 }), null);
      assert.deepStrictEqual(h.kernel.heldTasks(), []);
      assert.strictEqual(h.kernel.takeReports()[0].taskerId, id);
    } finally {
      dropKernel();
    }
    assert.strictEqual(h.kernel.counters().instance, false);
    assert.strictEqual(h.kernel.reportTask({ taskerId: 1 }), undefined);
  });
});

test('the local plugin build does as it is scripted', async (t) => {
  // These show the builds' default behaviour, whatever the environment asks.
  t.beforeEach(() => { h.reset(); h.unfriendly(''); });

  await t.test('service follows the kernel and the harness switch', () => {
    assert.strictEqual(h.plugin.instance(), false);
    withKernel({ plugins: [{ work: true, name: 'echo' }, { work: false, name: 'ticker' }] });
    try {
      assert.strictEqual(h.plugin.instance(), true);
      assert.strictEqual(h.plugin.has('echo'), true);
      assert.strictEqual(h.plugin.has('ticker'), false);
      h.plugin.setPlugin('ticker', true);
      assert.strictEqual(h.plugin.has('ticker'), true);
      h.plugin.setService(false);
      assert.strictEqual(h.plugin.instance(), false);
    } finally {
      dropKernel();
    }
  });

  await t.test('scripted CallSync answer keeps embedded zero bytes', () => {
    withKernel({ plugins: [{ work: true, name: 'echo' }] });
    try {
      const answer = Buffer.from([0x61, 0x00, 0x62]);
      h.plugin.scriptSync('echo', answer);
      assert.deepStrictEqual(h.plugin.callSync('echo', 1, 2, 'q'), answer);
      assert.deepStrictEqual(h.plugin.lastSync(), { plugin: 'echo', first: 1, second: 2, text: 'q', bytes: Buffer.from('q') });
      h.plugin.scriptSync('echo', null);
      assert.deepStrictEqual(h.plugin.callSync('echo', 0, 0, 'back'), Buffer.from('back'));
    } finally {
      dropKernel();
    }
  });

  await t.test('raised events and async reports reach the registered callback', async () => {
    withKernel({ plugins: [{ work: true, name: 'echo' }] });
    try {
      assert.strictEqual(h.plugin.raiseInfo('echo', { call: 1, info: 'x' }), undefined);
      h.plugin.useRecorder('echo', true);
      assert.strictEqual(h.plugin.raiseInfo('echo', { call: 1, func: 2, form: 3, type: 4, info: 'x' }), null);
      assert.strictEqual(h.plugin.raiseData('echo', { call: 5, data: Buffer.from('zz') }), null);
      assert.strictEqual(h.plugin.callAsync('echo', 77, 3, 0, 'hey'), 0);
      await waitFor(() => h.plugin.counters().plugins.echo.reports === 1, 'async report');
      const events = h.plugin.takeEvents('echo');
      assert.deepStrictEqual(events[0], { kind: 'info', call: 1, func: 2, form: 3, type: 4, info: 'x' });
      assert.deepStrictEqual(events[1], { kind: 'data', call: 5, func: 0, form: 0, type: 0, size: 2, bytes: Buffer.from('zz') });
      assert.deepStrictEqual(events[2], {
        kind: 'call', callerId: 77, func: 3, serializeType: 0, reserved: 0, returnCode: 0, returnInfo: 'ok', resultData: 'hey',
      });
      const c = h.plugin.counters().plugins.echo;
      assert.strictEqual(c.callbackSet, true);
      assert.strictEqual(c.setCallbackCalls, 1);
    } finally {
      h.plugin.useRecorder('echo', false);
      dropKernel();
    }
  });
});

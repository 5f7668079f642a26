'use strict';
// How a task or call promise of kovren-js/promises settles with what the
// libraries answered, the same for tasks and calls: a result whose
// return_code is not negative resolves with it; a negative one (failed in
// the library) rejects with an Error "KOVREN_JS_FAILED" carrying the result;
// a refusal (a failure status or dispatch reply) rejects with
// "KOVREN_JS_REFUSED" carrying it. The message is the library's or addon's
// own text, `code` a string, the number `return_code`.
const test = require('node:test');
const assert = require('node:assert');
const {
  h, ensureKernel, promises, task, withCreate, settled,
} = require('./fixtures/promises_common');

const { assignTask, directCall } = promises;
const TIMEOUT = { timeout: 60000 };

// Per kind: start() with the library scripted to hold the operation,
// report(code, text) to answer the held one, refuse(code) to script a
// refusal, and what the rejection carries.
const KINDS = {
  task: {
    start: () => assignTask(ensureKernel(), task()),
    hold: () => h.kernel.scriptAssign({ mode: 'hold' }),
    report(returnCode, returnInfo) {
      const [id] = h.kernel.heldTasks();
      assert.strictEqual(h.kernel.reportTask({ taskerId: id, returnCode, returnInfo, resultData: 'data' }), null);
      return { return_code: returnCode, return_info: returnInfo, tasker_id: id, serialize_type: 0, result_data: 'data' };
    },
    refuse: (code) => h.kernel.scriptAssign({ mode: 'refuse', code, text: 'busy' }),
    refusal: (code) => ({ key: 'status', message: 'busy', record: { return_code: code, return_info: 'busy', tasker_id: 0 } }),
  },
  call: {
    start: (c) => directCall(c, 1, 2, 'x'),
    hold: () => h.plugin.scriptAsync('echo', { mode: 'hold' }),
    report(returnCode, returnInfo) {
      const [callerId] = h.plugin.heldCalls('echo');
      assert.strictEqual(h.plugin.raiseCall('echo', { callerId, returnCode, returnInfo, resultData: 'data' }), null);
      return { return_code: returnCode, return_info: returnInfo, caller_id: callerId, serialize_type: 0, result_data: 'data' };
    },
    refuse: (code) => h.plugin.scriptAsync('echo', { mode: 'refuse', code }),
    refusal: (code) => ({
      key: 'reply',
      message: 'DirectCall 异步任务下达异常！',
      record: { caller_id: 0, result_data: null, return_code: code, return_info: 'DirectCall 异步任务下达异常！' },
    }),
  },
};

for (const [kind, k] of Object.entries(KINDS)) {
  test(`${kind}: what the library answered decides resolve or reject`, TIMEOUT, () => withCreate(async (c) => {
    const results = [
      { name: 'done (0)', code: 0, resolves: true },
      { name: 'a positive code', code: 3, resolves: true },
      { name: 'failed (-3)', code: -3, resolves: false },
      { name: 'cancelled (-9)', code: -9, resolves: false },
    ];
    for (const r of results) {
      h.reset();
      k.hold();
      const p = k.start(c);
      const record = k.report(r.code, `text of ${r.code}`);
      const s = await settled(p, `${kind} ${r.name}: the promise to settle`);
      if (r.resolves) {
        assert.deepStrictEqual(s, { value: record }, `${kind} ${r.name}`);
        continue;
      }
      assert.ok(s.error instanceof Error, `${kind} ${r.name}: an Error`);
      assert.deepStrictEqual(
        { message: s.error.message, code: s.error.code, return_code: s.error.return_code, result: s.error.result },
        { message: record.return_info, code: 'KOVREN_JS_FAILED', return_code: r.code, result: record }, `${kind} ${r.name}`);
    }
    for (const code of [-1, -7]) {
      h.reset();
      k.refuse(code);
      const e = await k.start(c).then(() => assert.fail(`${kind} refused ${code}: resolved`), (err) => err);
      const { key, message, record } = k.refusal(code);
      assert.ok(e instanceof Error, `${kind} refused ${code}: an Error`);
      assert.deepStrictEqual({ message: e.message, code: e.code, return_code: e.return_code, [key]: e[key] },
        { message, code: 'KOVREN_JS_REFUSED', return_code: code, [key]: record }, `${kind} refused ${code}`);
    }
  }));
}

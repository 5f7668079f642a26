'use strict';
// The task object is read in one call into script code; these cases pin the
// behaviour that must match reading it property by property: conversions,
// where reading stops, and a getter that assigns a task of its own while the
// outer task is being read.
const test = require('node:test');
const assert = require('node:assert');
const { addon, h, config, task } = require('./fixtures/kernel_common');

h.reset();
const kernel = new addon.Kernel(config());

test('numbers convert as the runtime\'s 32-bit conversion does', () => {
  h.kernel.scriptAssign({ mode: 'refuse', code: -7, text: 'kept' });
  const cases = [
    [7.9, 7], [-3.5, -3], [2 ** 32 + 5, 5], [2 ** 31, -(2 ** 31)], [-(2 ** 31) - 1, 2 ** 31 - 1],
    [NaN, 0], [Infinity, 0], [-Infinity, 0], [-0, 0], [1e21, -559939584],
    [2 ** 63 - 1024, -1024], [2 ** 63, 0], [2 ** 63 + 4096, 4096], [-(2 ** 63), 0],
    [-(2 ** 63) - 4096, -4096], [2 ** 64 + 8192, 8192],
  ];
  for (const [given, stored] of cases) {
    const r = kernel.AssignTask(task({ tasker_id: 9, grain_size: given, distribute_type: given }));
    assert.strictEqual(r.return_code, -7, String(given));
    const seen = h.kernel.lastTasker();
    assert.strictEqual(seen.grainSize, stored, `grain_size ${given}`);
    assert.strictEqual(seen.distributeType, stored, `distribute_type ${given}`);
  }
  h.kernel.scriptAssign({ mode: 'run' });
});

test('reading stops at the first value of the wrong type', () => {
  const read = [];
  const keys = ['tasker_id', 'method_id', 'plugin_id', 'grain_size', 'split_size', 'timeout_wait',
    'serialize_type', 'distribute_type', 'common_args', 'custom_args'];
  for (const wrong of keys) {
    read.length = 0;
    const base = task();
    const t = {};
    for (const k of keys) {
      Object.defineProperty(t, k, {
        get() { read.push(k); return k === wrong ? Symbol('wrong') : base[k]; },
      });
    }
    const r = kernel.AssignTask(t);
    assert.deepStrictEqual(r, { return_code: -2, return_info: '任务参数异常！', tasker_id: 0 }, wrong);
    assert.deepStrictEqual(read, keys.slice(0, keys.indexOf(wrong) + 1), wrong);
  }
});

test('a getter that assigns a task while the outer task is read', () => {
  let inner = null;
  const outer = task({ tasker_id: 501, common_args: 'outer', serialize_type: 3 });
  Object.defineProperty(outer, 'grain_size', {
    get() {
      inner = kernel.AssignTask(task({ tasker_id: 502, common_args: 'inner', serialize_type: 4, timeout_wait: 7 }));
      return 11;
    },
  });
  const r = kernel.AssignTask(outer);
  assert.deepStrictEqual(inner, { return_code: 0, return_info: 'ok', tasker_id: 502, serialize_type: 4, result_data: 'inner' });
  assert.deepStrictEqual(r, { return_code: 0, return_info: 'ok', tasker_id: 501, serialize_type: 3, result_data: 'outer' });
});

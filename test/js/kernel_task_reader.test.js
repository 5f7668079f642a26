'use strict';
// Reading the task object: conversions, where reading stops, UTF-8 at every
// length (the strings are handed from the script reader to the addon and
// converted there), and getters that assign tasks of their own
// while the outer task is being read, in the synchronous and asynchronous
// forms.
const test = require('node:test');
const assert = require('node:assert');
const { addon, h, config, task, until } = require('./fixtures/kernel_common');
const { taskFields } = require('./fixtures/task_fields');

h.reset();
const kernel = new addon.Kernel(config());

// The kernel refuses every task these cases assign, so no callback is ever
// called.
const never = () => { throw new Error('a refused task was reported'); };
const forms = [
  ['sync', (t) => kernel.AssignTask(t)],
  ['async', (t) => kernel.AssignTask(t, never)],
];

// Both halves of the reader follow the addon's list of task fields
// (task_fields.h): the script half reads every key of it once, in its
// order, and refuses a value of another kind there; the addon's half stores
// the values it is handed in the list's order, each into its own field.
test('the task reader and the addon follow the list of task fields', () => {
  h.kernel.scriptAssign({ mode: 'refuse', code: -7, text: 'kept' });
  const fields = taskFields();
  const keys = fields.map((f) => f.key);
  // A distinct value for every field, so one stored into another field
  // shows; a list is as long as split_size says, as consistency asks.
  const values = {};
  fields.forEach(({ key, kind }, i) => {
    if (kind === 'Int32') values[key] = 101 + i;
    if (kind === 'Text') values[key] = `${key} \u00e9${i}`;
  });
  for (const { key, kind } of fields) {
    if (kind === 'TextList') values[key] = Array.from({ length: values.split_size }, (_, j) => `${key} ${j}`);
  }
  // Values that a field of each kind refuses.
  const refused = {
    Int32: ['7', true, 7n, null, undefined],
    Text: [7, null, undefined, ['x']],
    TextList: ['x', 7, undefined, { 0: 'x', length: 1 }],
  };
  const recorded = (given, reads) => {
    const t = {};
    for (const k of keys) Object.defineProperty(t, k, { get() { reads.push(k); return given[k]; } });
    return t;
  };
  const camel = (key) => key.replace(/_(\w)/g, (_, c) => c.toUpperCase());
  const before = h.kernel.counters().assigns;
  let reached = 0;
  for (const [form, assign] of forms) {
    const reads = [];
    const r = assign(recorded(values, reads));
    reached += 1;
    assert.strictEqual(r.return_code, -7, `${form}: the task reaches the kernel`);
    assert.deepStrictEqual(reads, keys, `${form}: what is read`);
    const seen = h.kernel.lastTasker();
    for (const key of keys) {
      assert.deepStrictEqual(seen[camel(key)], values[key], `${form}: ${key} in its own field`);
    }
    for (const { key, kind } of fields) for (const value of refused[kind]) {
      const label = `${form}: ${key} given ${typeof value} ${String(value)}`;
      reads.length = 0;
      const wrong = assign(recorded({ ...values, [key]: value }, reads));
      assert.deepStrictEqual(wrong, { return_code: -2, return_info: '任务参数异常！', tasker_id: 0 }, label);
      assert.strictEqual(wrong.key_path, key, label);
      // A list is handed over as it is and looked into once all are read.
      const readTo = kind === 'TextList' ? keys.length : keys.indexOf(key) + 1;
      assert.deepStrictEqual(reads, keys.slice(0, readTo), label);
    }
    for (const { key } of fields.filter((f) => f.kind === 'TextList')) {
      const list = [...values[key]];
      list[2] = 2;
      const wrong = assign(recorded({ ...values, [key]: list }, reads));
      assert.strictEqual(wrong.key_path, `${key}[2]`, `${form}: an element of ${key}`);
    }
  }
  assert.strictEqual(h.kernel.counters().assigns, before + reached, 'only the whole tasks reach the kernel');
  h.kernel.scriptAssign({ mode: 'run' });
});

test('numbers convert as the runtime\'s 32-bit conversion does', () => {
  h.kernel.scriptAssign({ mode: 'refuse', code: -7, text: 'kept' });
  const cases = [
    [7.9, 7], [-3.5, -3], [2 ** 32 + 5, 5], [2 ** 31, -(2 ** 31)], [-(2 ** 31) - 1, 2 ** 31 - 1],
    [NaN, 0], [Infinity, 0], [-Infinity, 0], [-0, 0], [1e21, -559939584],
    [2 ** 63 - 1024, -1024], [2 ** 63, 0], [2 ** 63 + 4096, 4096], [-(2 ** 63), 0],
    [-(2 ** 63) - 4096, -4096], [2 ** 64 + 8192, 8192],
  ];
  for (const [form, assign] of forms) {
    for (const [given, stored] of cases) {
      const r = assign(task({ tasker_id: 9, grain_size: given, distribute_type: given }));
      assert.strictEqual(r.return_code, -7, `${form} ${given}`);
      const seen = h.kernel.lastTasker();
      assert.strictEqual(seen.grainSize, stored, `${form} grain_size ${given}`);
      assert.strictEqual(seen.distributeType, stored, `${form} distribute_type ${given}`);
    }
  }
  h.kernel.scriptAssign({ mode: 'run' });
});

test('reading stops at the first value of the wrong type', () => {
  const read = [];
  const keys = ['tasker_id', 'method_id', 'plugin_id', 'grain_size', 'split_size', 'timeout_wait',
    'serialize_type', 'distribute_type', 'common_args', 'custom_args'];
  // A wrong type, or a getter that throws: either way reading stops there,
  // the exception goes nowhere and nothing reaches the kernel.
  const spoilers = [['wrong type', () => Symbol('wrong')], ['throws', () => { throw new Error('getter'); }]];
  const before = h.kernel.counters().assigns;
  for (const [form, assign] of forms) {
    for (const [how, spoil] of spoilers) {
      for (const wrong of keys) {
        read.length = 0;
        const base = task();
        const t = {};
        for (const k of keys) {
          Object.defineProperty(t, k, {
            get() { read.push(k); return k === wrong ? spoil() : base[k]; },
          });
        }
        const label = `${form}, ${wrong} ${how}`;
        const r = assign(t);
        assert.deepStrictEqual(r, { return_code: -2, return_info: '任务参数异常！', tasker_id: 0 }, label);
        assert.strictEqual(r.key_path, wrong, label);
        assert.deepStrictEqual(read, keys.slice(0, keys.indexOf(wrong) + 1), label);
      }
    }
  }
  assert.strictEqual(h.kernel.counters().assigns, before);
});

test('a refused task names the key it is about in key_path, which the status does not show', () => {
  h.kernel.scriptAssign({ mode: 'refuse', code: -7, text: 'kept' });
  const without = (key) => {
    const t = task();
    delete t[key];
    return t;
  };
  const throwingElement = task({ custom_args: ['a', 'b'] });
  Object.defineProperty(throwingElement.custom_args, 1, { get() { throw new Error('element'); } });
  const cases = [
    // [what, task, code, key_path]
    ['tasker_id a numeric string', task({ tasker_id: '7' }), -2, 'tasker_id'],
    ['timeout_wait missing', without('timeout_wait'), -2, 'timeout_wait'],
    ['a function without the keys', function () {}, -2, 'tasker_id'],
    ['custom_args missing', without('custom_args'), -2, 'custom_args'],
    ['custom_args an array-like', task({ custom_args: { length: 1, 0: 'a' } }), -2, 'custom_args'],
    ['a number among custom_args', task({ custom_args: ['a', 'b', 3] }), -2, 'custom_args[2]'],
    ['a hole in custom_args', task({ custom_args: ['a', , 'c'] }), -2, 'custom_args[1]'],  // eslint-disable-line no-sparse-arrays
    ['a custom_args element getter that throws', throwingElement, -2, 'custom_args[1]'],
    ['split_size against custom_args', task({ split_size: 3, custom_args: ['a', 'b'] }), -1, 'custom_args'],
  ];
  const through = [...forms, ['GetKernel() sync', (t) => addon.GetKernel().AssignTask(t)],
    ['GetKernel() async', (t) => addon.GetKernel().AssignTask(t, never)]];
  for (const [form, assign] of through) {
    for (const [what, t, code, keyPath] of cases) {
      const label = `${form}, ${what}`;
      const r = assign(t);
      assert.deepStrictEqual(r, { return_code: code, return_info: '任务参数异常！', tasker_id: 0 }, label);
      assert.strictEqual(r.key_path, keyPath, label);
      assert.deepStrictEqual(Object.getOwnPropertyDescriptor(r, 'key_path'),
        { value: keyPath, writable: false, enumerable: false, configurable: false }, label);
      assert.strictEqual(JSON.stringify(r), JSON.stringify({ return_code: code, return_info: '任务参数异常！', tasker_id: 0 }), label);
    }
    // A task that was read has none, whatever the kernel answered.
    assert.ok(!('key_path' in assign(task())), `${form}, a task that was read`);
  }
  h.kernel.scriptAssign({ mode: 'run' });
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

test('an asynchronous getter-assigned task inside an asynchronous one', async () => {
  const results = [];
  const outer = task({ tasker_id: 511, common_args: 'outer', serialize_type: 3 });
  let inner = null;
  Object.defineProperty(outer, 'grain_size', {
    get() {
      inner = kernel.AssignTask(task({ tasker_id: 512, common_args: 'inner', serialize_type: 4 }), (x) => results.push(x));
      return 11;
    },
  });
  const r = kernel.AssignTask(outer, (x) => results.push(x));
  const assigned = (id) => ({ return_code: 0, return_info: '异步任务下达完成。', tasker_id: id });
  assert.deepStrictEqual(inner, assigned(512));
  assert.deepStrictEqual(r, assigned(511));
  await until(() => results.length === 2, 'both results');
  results.sort((a, b) => a.tasker_id - b.tasker_id);
  assert.deepStrictEqual(results, [
    { return_code: 0, return_info: 'ok', tasker_id: 511, serialize_type: 3, result_data: 'outer' },
    { return_code: 0, return_info: 'ok', tasker_id: 512, serialize_type: 4, result_data: 'inner' },
  ]);
});

// plugin_id and common_args must each come out as the runtime's own UTF-8
// of the string, lone surrogates included. The lengths sweep past where the
// runtime's short and long reads of a text switch, with the awkward units at
// the ends of either string and across their boundary.
const pieces = ['a', '\u00e9', '\u4e2d', '\u{1F600}', '\uD800', '\uDC00', '\u0000', '\u07FF', '\uFFFF'];
function textCases() {
  const cases = [['', ''], ['echo', 'bench'], ['\uD800', '\uDC00'], ['x\uD83D', '\uDE00y'],
    ['\uDC00\uD800', '\uDBFF'], ['\u{10FFFF}', '\uD800\uD800\uDC00'], ['\uDFFF', ''], ['', '\uD800']];
  for (let total = 0; total <= 140; total += 1) {
    const piece = pieces[total % pieces.length];
    const run = piece.repeat(Math.ceil(total / piece.length)).slice(0, total);
    const cut = (total * 7) % (total + 1);
    cases.push([run.slice(0, cut), run.slice(cut)]);
    cases.push(['p', 'x'.repeat(Math.max(0, total - 2)) + '\uD83D']);
    cases.push(['\uDE00' + 'y'.repeat(total), '']);
  }
  return cases;
}
const utf8 = (s) => Buffer.from(s, 'utf8');

function assertSeen(label, plugin, common) {
  const seen = h.kernel.lastTasker();
  assert.deepStrictEqual(utf8(seen.pluginId), utf8(plugin), `plugin_id ${label}`);
  assert.deepStrictEqual(seen.commonArgsBytes, utf8(common), `common_args ${label}`);
}

test('plugin_id and common_args reach the kernel as the runtime\'s UTF-8, at every length', () => {
  h.kernel.scriptAssign({ mode: 'refuse', code: -7, text: 'kept' });
  for (const [form, assign] of forms) for (const [plugin, common] of textCases()) {
    const label = `${form} ${JSON.stringify([plugin, common])}`;
    const r = assign(task({ tasker_id: 3, plugin_id: plugin, common_args: common, custom_args: [plugin] }));
    assert.strictEqual(r.return_code, -7, label);
    assertSeen(label, plugin, common);
    assert.deepStrictEqual(utf8(h.kernel.lastTasker().customArgs[0]), utf8(plugin), `custom_args ${label}`);
    // The same task from inside a getter of an outer task, while the outer
    // read is under way.
    const outer = task({ tasker_id: 4, common_args: 'outer' });
    let inner = null;
    Object.defineProperty(outer, 'method_id', {
      get() {
        inner = assign(task({ tasker_id: 5, plugin_id: plugin, common_args: common }));
        assertSeen(`${label} (inner)`, plugin, common);
        return 0;
      },
    });
    assign(outer);
    assert.strictEqual(inner.return_code, -7, label);
    assertSeen(`${label} (outer)`, '', 'outer');
  }
  h.kernel.scriptAssign({ mode: 'run' });
});

test('custom_args is read after the text and checked as a true array, whatever the strings before it', () => {
  h.kernel.scriptAssign({ mode: 'refuse', code: -7, text: 'kept' });
  const long = 'L'.repeat(300);
  const cases = [
    // [custom_args, code, what the kernel sees]
    [['p', 'c', 'a'], -7, ['p', 'c', 'a']],
    [['p', 'c', ['a']], -2, null],
    [[], -7, []],
    [0, -2, null],
    [undefined, -2, null],
    [null, -2, null],
    ['abc', -2, null],
    [{ 0: 'a', length: 1 }, -2, null],
    [new Proxy(['a'], {}), -2, null],
    [[long, '\uD800'], -7, [long, '\uD800']],
  ];
  for (const [form, assign] of forms) for (const strings of [['echo', 'bench'], [long, 'bench'], ['echo', long]]) {
    for (const [custom, code, seen] of cases) {
      const label = `${form}: ${String(custom)} with ${strings[0].length}+${strings[1].length} units`;
      const before = h.kernel.lastTasker();
      const r = assign(task({ plugin_id: strings[0], common_args: strings[1], custom_args: custom }));
      assert.strictEqual(r.return_code, code, label);
      if (seen) {
        assert.deepStrictEqual(h.kernel.lastTasker().customArgs.map(utf8), seen.map(utf8), label);
        assertSeen(label, strings[0], strings[1]);
      } else {
        assert.deepStrictEqual(h.kernel.lastTasker(), before, `${label}: the kernel is not called`);
      }
    }
  }
  h.kernel.scriptAssign({ mode: 'run' });
});

test('every property is read once, in order, in either form, and a getter may assign a task', () => {
  h.kernel.scriptAssign({ mode: 'refuse', code: -7, text: 'kept' });
  const keys = ['tasker_id', 'method_id', 'plugin_id', 'grain_size', 'split_size', 'timeout_wait',
    'serialize_type', 'distribute_type', 'common_args', 'custom_args'];
  const innerTask = () => task({ tasker_id: 77, plugin_id: 'inner\u00e9', common_args: 'I'.repeat(70), custom_args: ['i'] });
  // The re-entering getter sits on each of the string properties, on
  // custom_args, and on an element of custom_args (read by the addon once
  // the script reader has handed it over).
  for (const [form, assign] of forms) for (const total of [0, 10, 62, 63, 64, 65, 66, 200]) {
    for (const where of [null, 'plugin_id', 'common_args', 'custom_args', 'element']) {
      const plugin = 'P\u{1F600}'.repeat(total).slice(0, total >> 1);
      const common = 'c\u4e2d'.repeat(total).slice(0, total - (total >> 1));
      const base = task({ tasker_id: 66, plugin_id: plugin, common_args: common, custom_args: ['e0', 'e1'] });
      const read = [];
      let inner = null;
      const t = {};
      for (const k of keys) {
        Object.defineProperty(t, k, {
          get() {
            read.push(k);
            if (k === where) {
              inner = assign(innerTask());
              assertSeen('inner', 'inner\u00e9', 'I'.repeat(70));
            }
            if (k === 'custom_args' && where === 'element') {
              const a = ['e0'];
              Object.defineProperty(a, 1, {
                enumerable: true,
                get() { inner = assign(innerTask()); return 'e1'; },
              });
              return a;
            }
            return base[k];
          },
        });
      }
      const label = `${form}: ${total} units, getter on ${where}`;
      const r = assign(t);
      assert.strictEqual(r.return_code, -7, label);
      assert.deepStrictEqual(read, keys, label);
      if (where) assert.strictEqual(inner && inner.return_code, -7, label);
      assertSeen(label, plugin, common);
      assert.deepStrictEqual(h.kernel.lastTasker().customArgs, ['e0', 'e1'], label);
      assert.strictEqual(h.kernel.lastTasker().taskerId, 66, label);
    }
  }
  h.kernel.scriptAssign({ mode: 'run' });
});

test('a replaced String.prototype.charCodeAt is never called by the read', () => {
  h.kernel.scriptAssign({ mode: 'refuse', code: -7, text: 'kept' });
  const original = String.prototype.charCodeAt;
  let calls = 0;
  // eslint-disable-next-line no-extend-native
  String.prototype.charCodeAt = function () { calls += 1; return 65; };
  try {
    for (const [, assign] of forms) for (const [plugin, common] of [['echo', 'bench'], ['\uD800x', '\u{1F600}'], ['', 'B'.repeat(100)]]) {
      assign(task({ plugin_id: plugin, common_args: common }));
      assertSeen(common, plugin, common);
    }
  } finally {
    String.prototype.charCodeAt = original;
  }
  assert.strictEqual(calls, 0);
  kernel.AssignTask(task({ plugin_id: 'after', common_args: 'restored' }));
  assertSeen('restored', 'after', 'restored');
  h.kernel.scriptAssign({ mode: 'run' });
});

test('statuses are fresh plain objects with their keys in order, fixed texts byte for byte', async () => {
  const statuses = [
    [() => kernel.AssignTask(), { return_code: -1, return_info: '入参数量异常！', tasker_id: 0 }],
    [() => kernel.AssignTask(42), { return_code: -1, return_info: '入参类型异常！', tasker_id: 0 }],
    [() => kernel.AssignTask(task({ custom_args: 0 })), { return_code: -2, return_info: '任务参数异常！', tasker_id: 0 }],
    [() => kernel.AssignTask(task({ split_size: 2 })), { return_code: -1, return_info: '任务参数异常！', tasker_id: 0 }],
    [() => kernel.CancelTask(987654), { return_code: -1, return_info: '任务取消发起失败！任务信息不存在！', tasker_id: 0 }],
  ];
  let delivered = 0;
  let id = 4320;
  h.kernel.scriptAssign({ mode: 'hold' });
  h.kernel.scriptCancel({ code: 0, text: 'ok' });
  statuses.push([() => kernel.AssignTask(task({ tasker_id: ++id }), () => { delivered += 1; }),
    () => ({ return_code: 0, return_info: '异步任务下达完成。', tasker_id: id })]);
  statuses.push([() => kernel.CancelTask(id), () => ({ return_code: 0, return_info: '任务取消发起完成。', tasker_id: id })]);
  for (const [make, expected] of statuses) {
    const first = make();
    first.return_info = 'changed';
    first.extra = 1;
    const second = make();
    assert.deepStrictEqual(second, typeof expected === 'function' ? expected() : expected);
    assert.deepStrictEqual(Object.keys(second), ['return_code', 'return_info', 'tasker_id']);
    assert.strictEqual(Object.getPrototypeOf(second), Object.prototype);
    assert.notStrictEqual(first, second);
  }
  h.kernel.scriptCancel(null);
  h.kernel.scriptAssign({ mode: 'run' });
  h.kernel.reportTasks({ ids: h.kernel.heldTasks(), threads: 1, resultData: 'x' });
  await until(() => delivered === 2, 'the held tasks');
});

// The inner task's own read, too, goes in order and stops where it must,
// wherever in the outer read it is entered, whichever form either uses.
test('a task assigned from inside a getter of another task is read in order as well', () => {
  h.kernel.scriptAssign({ mode: 'refuse', code: -7, text: 'kept' });
  const keys = ['tasker_id', 'method_id', 'plugin_id', 'grain_size', 'split_size', 'timeout_wait',
    'serialize_type', 'distribute_type', 'common_args', 'custom_args'];
  // `also` runs inside the getter of that one property.
  const recorded = (values, reads, stopAt, also = {}) => {
    const t = {};
    for (const k of keys) {
      Object.defineProperty(t, k, {
        get() {
          reads.push(k);
          if (also[k]) also[k]();
          return k === stopAt ? Symbol('wrong') : values[k];
        },
      });
    }
    return t;
  };
  for (const [outerForm, outerAssign] of forms) for (const [innerForm, innerAssign] of forms) {
    for (const where of keys) for (const stopAt of [null, 'grain_size', 'common_args']) {
      const label = `${outerForm} outer, ${innerForm} inner, entered from ${where}, stopping at ${stopAt}`;
      const innerValues = task({ tasker_id: 88, method_id: 8, plugin_id: 'inner\u00e9', grain_size: 81,
        split_size: 2, timeout_wait: 82, serialize_type: 83, distribute_type: 84, common_args: 'I',
        custom_args: ['i0', 'i1'] });
      const outerValues = task({ tasker_id: 66, method_id: 6, grain_size: 61, split_size: 1, timeout_wait: 62,
        serialize_type: 63, distribute_type: 64, common_args: 'outer', custom_args: ['o'] });
      const innerReads = [];
      const outerReads = [];
      let inner = null;
      let innerSeen = null;
      const outer = recorded(outerValues, outerReads, null, {
        [where]() {
          inner = innerAssign(recorded(innerValues, innerReads, stopAt));
          innerSeen = h.kernel.lastTasker();
        },
      });
      const before = h.kernel.lastTasker();
      const r = outerAssign(outer);
      assert.deepStrictEqual(outerReads, keys, `${label}: outer reads`);
      assert.strictEqual(r.return_code, -7, label);
      const seen = h.kernel.lastTasker();
      assert.deepStrictEqual([seen.taskerId, seen.methodId, seen.grainSize, seen.splitSize, seen.timeoutWait,
        seen.serializeType, seen.distributeType, seen.commonArgs, seen.customArgs],
      [66, 6, 61, 1, 62, 63, 64, 'outer', ['o']], `${label}: the outer task`);
      if (stopAt) {
        assert.deepStrictEqual(innerReads, keys.slice(0, keys.indexOf(stopAt) + 1), `${label}: inner reads`);
        assert.deepStrictEqual(inner, { return_code: -2, return_info: '任务参数异常！', tasker_id: 0 }, label);
        assert.strictEqual(inner.key_path, stopAt, label);
        assert.deepStrictEqual(innerSeen, before, `${label}: the inner task does not reach the kernel`);
      } else {
        assert.deepStrictEqual(innerReads, keys, `${label}: inner reads`);
        assert.strictEqual(inner.return_code, -7, label);
        assert.deepStrictEqual([innerSeen.taskerId, innerSeen.methodId, innerSeen.pluginId, innerSeen.grainSize,
          innerSeen.splitSize, innerSeen.timeoutWait, innerSeen.serializeType, innerSeen.distributeType,
          innerSeen.commonArgs, innerSeen.customArgs],
        [88, 8, 'inner\u00e9', 81, 2, 82, 83, 84, 'I', ['i0', 'i1']], `${label}: the inner task`);
      }
    }
  }
  h.kernel.scriptAssign({ mode: 'run' });
});

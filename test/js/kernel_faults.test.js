'use strict';
// Kernel operations that throw: every Kernel method hands the script caller
// an Error with the library's text (or the addon's own text for an exception
// that is not a std::exception) and leaves nothing registered behind; the
// constructor survives a throwing GetInstance, AddRef or SetCallback_Task
// without half a registration; and the configuration reaches the library
// converted as documented.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root, addon, h, config, task, until, notFound } = require('./fixtures/kernel_common');

const T = { timeout: 90000 };
const status = (code, info, id = 0) => ({ return_code: code, return_info: info, tasker_id: id });
const FAULTS = [
  ['std', { what: 'kernel exploded' }, () => 'kernel exploded'],
  ['non-std', { nonStd: true }, (name) => `${name} 内核调用异常！未知！`],
];

function runChild(scenario, input) {
  const r = spawnSync(process.execPath,
    ['--expose-gc', path.join(__dirname, 'fixtures', 'fault_child.js'), scenario, JSON.stringify(input)],
    { cwd: root, encoding: 'utf8', timeout: 30000, env: process.env });
  assert.strictEqual(r.error, undefined, `the child did not end by itself: ${r.error}\n${r.stderr}`);
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.status, 0, r.stderr);
  const line = r.stdout.split('\n').find((l) => l.startsWith('RESULT '));
  assert.ok(line, r.stdout + r.stderr);
  return JSON.parse(line.slice(7));
}

let k;
function kernel() {
  if (!k) k = new addon.Kernel(config());
  return k;
}

// Reports every held task, so no test leaves one to the next.
function drain() {
  for (const id of h.kernel.heldTasks()) h.kernel.reportTask({ taskerId: id, d: -1 });
  h.reset();
}

// method: what the script calls; op: the kernel operation that throws; name:
// the entry point named in the addon's text for a non-std exception.
const METHODS = [
  { method: 'GetTaskerID', op: 'GetTaskerID', call: (o) => o.GetTaskerID() },
  { method: 'Test', op: 'Test', call: (o) => o.Test() },
  { method: 'TestJson', op: 'TestJson', call: (o) => o.TestJson('{"a":1}') },
  { method: 'TestAsync', op: 'TestAsync', call: (o) => o.TestAsync(() => {}) },
  { method: 'CheckConnect', op: 'CheckConnect', call: (o) => o.CheckConnect() },
  { method: 'StartRemote', op: 'StartRemote', call: (o) => o.StartRemote() },
  { method: 'StartRemote', op: 'GetErrorMessage', call: (o) => o.StartRemote() },
  { method: 'StopRemote', op: 'StopRemote', call: (o) => o.StopRemote() },
  { method: 'StopRemote', op: 'GetErrorMessage', call: (o) => o.StopRemote() },
  { method: 'AssignTask', op: 'AssignTask', call: (o) => o.AssignTask(task({ tasker_id: 4100 })) },
  { method: 'AssignTask', op: 'AssignTask', call: (o) => o.AssignTask(task({ tasker_id: 4101 }), () => {}) },
  // The id drawn for a task object without one.
  { method: 'AssignTask', op: 'GetTaskerID', call: (o) => o.AssignTask(task({ tasker_id: 0 }), () => {}) },
  {
    method: 'CancelTask',
    op: 'CancelTask',
    before: (o) => { h.kernel.scriptAssign({ mode: 'hold' }); o.AssignTask(task({ tasker_id: 4102 }), () => {}); },
    call: (o) => o.CancelTask(4102),
  },
  {
    // A synchronous task that timed out is cancelled; that cancel throws.
    method: 'AssignTask',
    op: 'CancelTask',
    before: () => h.kernel.scriptAssign({ mode: 'hold' }),
    call: (o) => o.AssignTask(task({ tasker_id: 4103, timeout_wait: 0 })),
  },
];

test('a Kernel method whose kernel operation throws throws an Error with its text', async (t) => {
  const o = kernel();
  for (const row of METHODS) {
    for (const [kind, fault, text] of FAULTS) {
      await t.test(`${row.method} (${row.op}), ${kind}`, () => {
        h.reset();
        if (row.before) row.before(o);
        h.kernel.throwFrom(row.op, fault);
        try {
          assert.throws(() => row.call(o), (e) => e instanceof Error && e.message === text(row.method));
        } finally {
          h.kernel.throwFrom(row.op, null);
          drain();
        }
      });
    }
  }
});

// The id for a task without one is drawn while the task is read; what the
// draw throws must still reach the caller as if thrown by AssignTask itself.
test('an Error from the id drawn for a task has the caller\'s stack, as one from the kernel\'s AssignTask', () => {
  const o = kernel();
  const framesOf = (op, taskerId) => {
    h.reset();
    h.kernel.throwFrom(op, { what: 'kernel exploded' });
    let caught;
    try {
      (function callerOfAssignTask() { o.AssignTask(task({ tasker_id: taskerId }), () => {}); })();
    } catch (e) {
      caught = e;
    } finally {
      h.kernel.throwFrom(op, null);
      drain();
    }
    assert.ok(caught instanceof Error, `${op}: AssignTask did not throw`);
    return caught.stack.split('\n').slice(1).map((line) => line.replace(/:\d+:\d+\)?$/, ''));
  };
  const drawn = framesOf('GetTaskerID', 0);
  assert.ok(drawn.some((line) => line.includes('callerOfAssignTask')), drawn.join('\n'));
  assert.ok(!drawn.some((line) => line.includes('kovren_js/js/')), drawn.join('\n'));
  assert.deepStrictEqual(drawn, framesOf('AssignTask', 4104));
});

test('after a throwing operation the object works on and nothing of the failed call is left', async (t) => {
  const o = kernel();
  await t.test('AssignTask: no entry, the kernel holds nothing, the callback is never called', async () => {
    h.reset();
    h.kernel.scriptAssign({ mode: 'hold' });
    const calls = [];
    h.kernel.throwFrom('AssignTask', { what: 'no' });
    assert.throws(() => o.AssignTask(task({ tasker_id: 4200 }), () => calls.push(1)), /^Error: no$/);
    h.kernel.throwFrom('AssignTask', null);
    assert.deepStrictEqual(h.kernel.heldTasks(), []);
    assert.strictEqual(h.kernel.reportTask({ taskerId: 4200, d: 3 }), notFound(3, 4200));
    assert.deepStrictEqual(o.CancelTask(4200), status(-1, '任务取消发起失败！任务信息不存在！'));
    // The same id works at once.
    const again = o.AssignTask(task({ tasker_id: 4200 }), (r) => calls.push(r.tasker_id));
    assert.deepStrictEqual(again, status(0, '异步任务下达完成。', 4200));
    assert.strictEqual(h.kernel.reportTask({ taskerId: 4200, d: 3 }), null);
    await until(() => calls.length === 1, 'the result');
    assert.deepStrictEqual(calls, [4200]);
  });

  await t.test('CancelTask: the task stays pending and its result arrives', async () => {
    h.reset();
    h.kernel.scriptAssign({ mode: 'hold' });
    const calls = [];
    o.AssignTask(task({ tasker_id: 4201 }), (r) => calls.push(r.return_info));
    // An accepted cancel that leaves the task held, so the test reports it.
    h.kernel.scriptCancel({ code: 0, text: 'noted' });
    h.kernel.throwFrom('CancelTask', { nonStd: true });
    assert.throws(() => o.CancelTask(4201), /CancelTask 内核调用异常！未知！/);
    h.kernel.throwFrom('CancelTask', null);
    assert.deepStrictEqual(h.kernel.heldTasks(), [4201]);
    assert.deepStrictEqual(o.CancelTask(4201), status(0, '任务取消发起完成。', 4201));
    assert.strictEqual(h.kernel.reportTask({ taskerId: 4201, d: 3, returnInfo: 'late' }), null);
    await until(() => calls.length === 1, 'the result');
    assert.deepStrictEqual(calls, ['late']);
  });

  await t.test('synchronous timeout whose cancel throws: the late result is discarded', () => {
    h.reset();
    h.kernel.scriptAssign({ mode: 'hold' });
    h.kernel.throwFrom('CancelTask', { what: 'cannot cancel' });
    assert.throws(() => o.AssignTask(task({ tasker_id: 4202, timeout_wait: 0 })), /^Error: cannot cancel$/);
    h.kernel.throwFrom('CancelTask', null);
    assert.strictEqual(h.kernel.reportTask({ taskerId: 4202, d: 3 }), null);
    assert.strictEqual(h.kernel.reportTask({ taskerId: 4202, d: 3 }), notFound(3, 4202));
  });

  await t.test('TestAsync: the failed call\'s function is never fed; a later one is', async () => {
    h.reset();
    h.kernel.scriptAssign({ mode: 'hold' });
    const fed = [];
    h.kernel.throwFrom('TestAsync', { what: 'probe down' });
    assert.throws(() => o.TestAsync(() => fed.push('failed')), /^Error: probe down$/);
    h.kernel.throwFrom('TestAsync', null);
    assert.strictEqual(typeof o.TestAsync((...args) => fed.push(args[1])), 'string');
    o.AssignTask(task({ tasker_id: 4203 }), () => {});
    assert.strictEqual(h.kernel.reportTask({ taskerId: 4203, d: 3 }), null);
    await until(() => fed.length === 2, 'the two test events');
    assert.deepStrictEqual(fed, [4204, 4205]);
  });

  await t.test('the object answers normally once the operation works again', () => {
    h.reset();
    for (const op of ['Test', 'TestJson', 'GetTaskerID', 'CheckConnect']) {
      h.kernel.throwFrom(op, { what: op });
      h.kernel.throwFrom(op, null);
    }
    assert.strictEqual(o.Test(), 2);
    assert.strictEqual(o.TestJson('x'), '{"echo":"x"}');
    assert.strictEqual(typeof o.GetTaskerID(), 'number');
    assert.strictEqual(o.CheckConnect(), false);
  });
  drain();
});

test('a throwing AssignTask or TestAsync with a callback does not keep the process alive', T, async (t) => {
  const rows = [
    { method: 'AssignTask', op: 'AssignTask', taskerId: 31 },
    { method: 'AssignTask', op: 'GetTaskerID', taskerId: 0 },
    { method: 'TestAsync', op: 'TestAsync' },
  ];
  for (const row of rows) {
    for (const [kind, fault, text] of FAULTS) {
      await t.test(`${row.method} (${row.op}), ${kind}`, () => {
        const r = runChild('method-throws-exit', { ...row, fault });
        assert.deepStrictEqual(r.res, { error: text(row.method), isError: true });
        assert.deepStrictEqual(r.called, []);
        assert.deepStrictEqual(r.held, []);
      });
    }
  }
});

test('a Kernel construction whose GetInstance, AddRef or SetCallback_Task throws', T, async (t) => {
  for (const op of ['GetInstance', 'AddRef', 'SetCallback_Task']) {
    for (const [kind, fault, text] of FAULTS) {
      for (const prior of [false, true]) {
        await t.test(`${op}, ${kind}, ${prior ? 'with' : 'without'} an object before it`, () => {
          const r = runChild('ctor-fault', { op, fault, prior });
          // A clear Error, and the object is current without a kernel.
          assert.deepStrictEqual(r.err, { error: text('JS_Kernel'), isError: true });
          assert.strictEqual(r.currentAfterFail, true);
          // No reference kept, no registration: the receiver is the one
          // before it.
          assert.strictEqual(r.after.refCount, r.before.refCount);
          assert.strictEqual(r.after.receiver, r.before.receiver);
          if (!prior) {
            // A kernel built for the failed object is disposed again unless
            // the constructor failed before it could hold it (AddRef).
            assert.strictEqual(r.after.instance, op === 'AddRef');
          } else {
            assert.strictEqual(r.reportA, null);
            assert.strictEqual(r.afterA.refCount, 0);
            assert.strictEqual(r.afterA.instance, false);
            assert.strictEqual(r.reportAfterA, 'nobody');
          }
          // The kernel works on with the next object; the failed one was
          // collected without trouble.
          assert.strictEqual(r.reportB, null);
          assert.ok(r.got.every(([, right]) => right), JSON.stringify(r.got));
          assert.strictEqual(r.afterCollect.refCount, 1);
        });
      }
    }
  }
});

test('the configuration as the Kernel constructor hands it to the library', T, () => {
  const client = (over) => ({ work: true, address: '127.0.0.1', port: 8080, flag: 0, type: 'tcp', ...over });
  const cfg = {
    work_path: '/tmp/内核 path',
    local_cpu_thread: 4.9,
    network_client: {
      work_thread: 2.7,
      data_length: 2 ** 32 + 5,
      con_timeout: -3.9,
      heart_check: '#NaN',
      debug_infos: '#Infinity',
      max_msg_cache: 2 ** 31,
      max_con_total: 7,
      clients: [
        client({ port: 8080.9, flag: -1 }),
        client({ work: false, address: 'remote.example', port: 9, flag: 2, type: 'udp' }),
        client({ port: 8080.9, flag: -1 }),
      ],
    },
    plugins: [
      { work: true, name: 'echo', version: '1.0.0' },
      { work: false, name: 'ticker', version: '2.0' },
      { work: true, name: 'echo', version: '1.0.0' },
    ],
  };
  const { cfg: got } = runChild('config', cfg);
  const same = { work: true, address: '127.0.0.1', port: 8080, flag: -1, type: 'tcp' };
  assert.deepStrictEqual(got, {
    work_path: '/tmp/内核 path',
    local_cpu_thread: 4,
    work_thread: 2,
    data_length: 5,
    con_timeout: -3,
    heart_check: 0,
    debug_infos: 0,
    max_msg_cache: -(2 ** 31),
    max_con_total: 7,
    clients: [same, { work: false, address: 'remote.example', port: 9, flag: 2, type: 'udp' }, same],
    plugins: [
      { work: true, name: 'echo', version: '1.0.0' },
      { work: false, name: 'ticker', version: '2.0' },
      { work: true, name: 'echo', version: '1.0.0' },
    ],
  });
});

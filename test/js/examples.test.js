'use strict';
// Every example runs as it stands, ends by itself (no timer or handle of the
// addon left holding the process) and prints what it is meant to show; so
// does every `js` snippet of the README and docs/, pasted into a file of an
// app that has the package installed.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.resolve(__dirname, '..', '..');
// Generous: an example that does not end by itself is killed and fails.
const BOUND_MS = 60000;

function runExample(name) {
  const r = spawnSync(process.execPath, [path.join(root, 'examples', name)], {
    cwd: root, encoding: 'utf8', timeout: BOUND_MS, env: process.env,
  });
  const out = `${r.stdout}\n--- stderr\n${r.stderr}`;
  assert.strictEqual(r.signal, null, `${name} did not end by itself within the bound:\n${out}`);
  assert.strictEqual(r.status, 0, `${name} failed:\n${out}`);
  assert.strictEqual(r.stderr, '', `${name} wrote to stderr:\n${out}`);
  return r.stdout.split('\n');
}

// Finds the one line that starts with `label: ` and returns the rest, parsed
// as JSON when it is JSON.
function value(lines, label) {
  const hits = lines.filter((l) => l.startsWith(`${label}: `));
  assert.strictEqual(hits.length, 1, `expected one "${label}" line in:\n${lines.join('\n')}`);
  const rest = hits[0].slice(label.length + 2);
  try { return JSON.parse(rest); } catch (_) { return rest; }
}

test('kernel_tasks.js: synchronous, asynchronous, cancelled and timed-out tasks', () => {
  const lines = runExample('kernel_tasks.js');
  assert.strictEqual(lines[0], 'kovren-js V0.3.1-Beta Build 20240925');
  const echo = value(lines, 'sync echo');
  assert.deepStrictEqual(Object.keys(echo), ['return_code', 'return_info', 'tasker_id', 'serialize_type', 'result_data']);
  assert.strictEqual(echo.result_data, 'hello kernel');
  assert.strictEqual(value(lines, 'sync split').result_data, 'a-b-c');
  assert.deepStrictEqual(value(lines, 'sync bad task'), { return_code: -2, return_info: '任务参数异常！', tasker_id: 0 });
  assert.deepStrictEqual(value(lines, 'sync split mismatch'), { return_code: -1, return_info: '任务参数异常！', tasker_id: 0 });
  assert.deepStrictEqual(value(lines, 'sync timeout'),
    { return_code: -1, return_info: '同步任务处理超时！任务取消发起完成。', tasker_id: 0 });
  assert.strictEqual(value(lines, 'GetKernel().AssignTask').result_data, 'via the current kernel');

  const asyncEcho = value(lines, 'async echo');
  assert.strictEqual(asyncEcho.return_info, '异步任务下达完成。');
  const asyncResult = value(lines, 'async echo result');
  assert.strictEqual(asyncResult.tasker_id, asyncEcho.tasker_id);
  assert.strictEqual(asyncResult.result_data, 'hello later');

  const slow = value(lines, 'async slow');
  assert.deepStrictEqual(value(lines, 'CancelTask(slow)'),
    { return_code: 0, return_info: '任务取消发起完成。', tasker_id: slow.tasker_id });
  const cancelled = value(lines, 'cancelled task result');
  assert.strictEqual(cancelled.tasker_id, slow.tasker_id);
  assert.ok(cancelled.return_code < 0, 'a cancelled task reports a negative code');
  assert.deepStrictEqual(value(lines, 'CancelTask(unknown)'),
    { return_code: -1, return_info: '任务取消发起失败！任务信息不存在！', tasker_id: 0 });
  assert.ok(value(lines, 'async refused').return_code < 0);

  // Two TestAsync calls: six numbers and two strings, ids one and two past
  // the tasker id of the report that fed them (the first synchronous task).
  const testCalls = lines.filter((l) => l.startsWith('TestAsync callback: ')).map((l) => JSON.parse(l.slice(20)));
  assert.strictEqual(testCalls.length, 2);
  for (const [i, args] of testCalls.entries()) {
    assert.deepStrictEqual(args.map((a) => typeof a), [...Array(6).fill('number'), 'string', 'string']);
    assert.strictEqual(args[1], echo.tasker_id + 1 + i);
    assert.deepStrictEqual(args.slice(5), [0, '任务处理完成。', 'hello kernel']);
  }
  assert.ok(lines.includes('all task callbacks ran; the process ends by itself'));
});

test('plugin_calls.js: direct calls in both forms and subscriptions', () => {
  const lines = runExample('plugin_calls.js');
  assert.strictEqual(value(lines, 'sync DirectCall'), 'hello plugin');
  assert.deepStrictEqual(value(lines, 'DirectCall(1)'),
    { caller_id: 0, result_data: null, return_code: -1, return_info: 'DirectCall 入参数量异常！' });
  assert.deepStrictEqual(value(lines, 'DirectCall("1", 2, "x")'),
    { caller_id: 0, result_data: null, return_code: -1, return_info: 'DirectCall 入参类型异常！' });

  const reply = value(lines, 'async DirectCall');
  assert.strictEqual(reply.return_info, 'DirectCall 异步任务下达完成。');
  const result = value(lines, 'async call result');
  assert.deepStrictEqual(Object.keys(result), ['return_code', 'return_info', 'caller_id', 'serialize_type', 'result_data']);
  assert.strictEqual(result.caller_id, reply.caller_id);
  assert.strictEqual(result.result_data, 'hello later');

  assert.strictEqual(value(lines, 'GetCreate sync DirectCall'), 'through GetCreate');
  const reply2 = value(lines, 'GetCreate async DirectCall');
  // Its id may be the first call's again: that one had been reported.
  assert.strictEqual(reply2.return_info, 'DirectCall 异步任务下达完成。');
  assert.strictEqual(value(lines, 'GetCreate async call result').caller_id, reply2.caller_id);

  // Numbering: info and data count separately; the GetCreate subscription
  // takes the next number of the same Create object's info list.
  assert.strictEqual(value(lines, 'info subscription number'), 1);
  assert.strictEqual(value(lines, 'data subscription number'), 1);
  assert.strictEqual(value(lines, 'info (GetCreate) subscription number'), 2);
  const info = value(lines, 'info first event');
  assert.deepStrictEqual(Object.keys(info), ['call', 'func', 'form', 'type', 'info']);
  const data = value(lines, 'data first event');
  assert.deepStrictEqual(Object.keys(data), ['call', 'func', 'form', 'type', 'size', 'data']);
  assert.match(data.data, /^\d+n$/, 'the data address is printed from a BigInt');
  assert.strictEqual(value(lines, 'info ended after events'), 3);
  assert.strictEqual(value(lines, 'data ended after events'), 3);
  assert.strictEqual(value(lines, 'info (GetCreate) ended after events'), 2);
  assert.ok(lines.includes('all calls answered and all subscriptions ended; the process ends by itself'));
});

test('workers.js: workers attach with GetCreate and get their results on their own threads', () => {
  const lines = runExample('workers.js');
  for (const i of [1, 2]) {
    const report = lines.find((l) => l.startsWith(`main thread: worker ${i} reported `));
    assert.ok(report, `worker ${i} reported:\n${lines.join('\n')}`);
    const m = JSON.parse(report.slice(`main thread: worker ${i} reported `.length));
    assert.strictEqual(m.callResult, `later, worker ${i}`);
    assert.strictEqual(m.infoEvents, 3);
    // The call result line names the thread it ran on: the worker's own.
    assert.ok(lines.some((l) => l.startsWith(`worker ${i} (thread ${m.threadId}): call result on thread ${m.threadId}: `)));
    assert.ok(lines.includes(`main thread: worker ${i} exited with code 0`));
  }
  assert.ok(lines.some((l) => l.startsWith('main thread: all workers done')));
});

test('promises.js: awaited tasks and calls, refusals, a failed task, an abort, and iterations ended three ways', () => {
  const lines = runExample('promises.js');
  const result = value(lines, 'task result');
  assert.deepStrictEqual(Object.keys(result), ['return_code', 'return_info', 'tasker_id', 'serialize_type', 'result_data']);
  assert.strictEqual(result.result_data, 'hello promise');
  const refused = { return_code: -1, return_info: '任务参数异常！', tasker_id: 0 };
  assert.deepStrictEqual(value(lines, 'task refused'),
    { message: '任务参数异常！', code: 'KOVREN_JS_REFUSED', return_code: -1, status: refused });
  assert.deepStrictEqual(value(lines, 'task failed'), { message: 'task cancelled', code: 'KOVREN_JS_FAILED', return_code: -9 });
  // AbortSignal.timeout aborts with a TimeoutError, and that is the rejection.
  assert.strictEqual(value(lines, 'slow task'), 'TimeoutError');
  const call = value(lines, 'call result');
  assert.deepStrictEqual(Object.keys(call), ['return_code', 'return_info', 'caller_id', 'serialize_type', 'result_data']);
  assert.strictEqual(call.result_data, 'hello plugin');
  assert.deepStrictEqual(value(lines, 'call refused'),
    { caller_id: 0, result_data: null, return_code: -1, return_info: 'DirectCall 入参类型异常！' });
  const infos = lines.filter((l) => l.startsWith('info event: ')).map((l) => JSON.parse(l.slice(12)));
  assert.strictEqual(infos.length, 3);
  for (const e of infos) assert.deepStrictEqual(Object.keys(e), ['call', 'func', 'form', 'type', 'info']);
  assert.deepStrictEqual(value(lines, 'data events until the abort'), { some: true, error: 'AbortError' });
  const slow = value(lines, 'slow consumer');
  assert.strictEqual(slow.dropped, true);
  assert.match(slow.next, /^tick \d+$/);
  assert.ok(lines.includes('every promise settled and every iteration ended; the process ends by itself'));
});

test('demo.js runs and ends by itself', () => {
  const lines = runExample('demo.js');
  assert.ok(lines.some((l) => l.startsWith('all subscriptions ended')));
});

// The ```js blocks of a Markdown file (other blocks show shapes, output or
// shell commands).
function snippets(file) {
  const text = fs.readFileSync(path.join(root, file), 'utf8');
  return [...text.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((m, i) => ({
    name: `${file} snippet ${i + 1} (line ${text.slice(0, m.index).split('\n').length})`, code: m[1],
  }));
}

test('every js snippet of the README and docs runs and ends by itself', (t) => {
  const app = fs.mkdtempSync(path.join(os.tmpdir(), 'kovren-snippets-'));
  t.after(() => fs.rmSync(app, { recursive: true, force: true }));
  fs.mkdirSync(path.join(app, 'node_modules'));
  fs.symlinkSync(root, path.join(app, 'node_modules', 'kovren-js'), 'dir');
  const docs = fs.readdirSync(path.join(root, 'docs')).filter((f) => f.endsWith('.md')).map((f) => path.join('docs', f));
  const all = ['README.md', ...docs].flatMap(snippets);
  assert.ok(all.length > 0);
  for (const [i, { name, code }] of all.entries()) {
    const file = path.join(app, `snippet${i}.js`);
    fs.writeFileSync(file, code);
    const r = spawnSync(process.execPath, [file], { cwd: app, encoding: 'utf8', timeout: BOUND_MS, env: process.env });
    const out = `${code}\n--- stdout\n${r.stdout}\n--- stderr\n${r.stderr}`;
    assert.strictEqual(r.signal, null, `${name} did not end by itself:\n${out}`);
    assert.strictEqual(r.status, 0, `${name} failed:\n${out}`);
    assert.strictEqual(r.stderr, '', `${name} wrote to stderr:\n${out}`);
  }
});

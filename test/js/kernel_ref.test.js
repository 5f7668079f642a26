'use strict';
// Kernel references of every holder counted alike, and the one receiver the
// library is given: Taskers the kernel still holds outlive the last Kernel
// object while a Create keeps the kernel, and a DelRef that throws; reports
// after the objects went find nothing instead of freed memory.
const test = require('node:test');
const assert = require('node:assert');
const { runChild, resultOf, notFound } = require('./fixtures/kernel_common');

const T = { timeout: 60000 };
const run = (scenario) => resultOf(runChild(scenario, { child: 'kernel_ref_child.js' }));

test('a Create holds the kernel like a Kernel object; Taskers outlive the last Kernel object', T, () => {
  const r = run('create-holds');
  assert.deepStrictEqual(r.heldAfter, ['held one', 'held two'], 'read through the pointers the kernel holds');
  assert.deepStrictEqual(r.joined, { refCount: 3, instance: true, distinctReceivers: 1 });
  assert.deepStrictEqual(r.withCreate, { refCount: 1, instance: true, distinctReceivers: 1 });
  assert.deepStrictEqual(r.late, r.ids.map((id) => notFound(1, id)), 'the receiver is still there and finds nothing');
  assert.strictEqual(r.called, undefined);
  assert.strictEqual(r.create, 'still here');
  assert.deepStrictEqual(r.served, { served: 200, refused: [] }, 'the later object is served in full');
});

test('a throwing DelRef keeps the Taskers the kernel holds; the next object joins that kernel', T, () => {
  const r = run('delref-throws');
  assert.deepStrictEqual(r.heldAfter, ['still held']);
  assert.deepStrictEqual(r.after, { refCount: 1, instance: true, distinctReceivers: 1 });
  assert.deepStrictEqual(r.rejoined, { constructions: 1, refCount: 2 });
  assert.strictEqual(r.late, notFound(2, r.id));
  assert.strictEqual(r.result.result_data, 'served');
});

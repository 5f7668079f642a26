'use strict';
// Which runtime runs the tests (node, bun or deno), for the few expectations
// that differ by runtime; each such difference is listed in "Other runtimes"
// of docs/api.md.
/* global Bun, Deno */
const assert = require('node:assert');

const runtime = typeof Deno !== 'undefined' ? 'deno' : typeof Bun !== 'undefined' ? 'bun' : 'node';

// The value of `values` (an object keyed node, bun, deno) for this runtime.
const byRuntime = (values) => values[runtime];

// `actual` lines in the `expected` order, where deliveries and the reports
// of callbacks' exceptions (the lines `isReport` picks) interleave. Deno
// reports an exception from a turn of its own, after deliveries that were
// already waiting: there the order holds within each kind only.
function assertReportOrder(actual, expected, isReport, message) {
  if (runtime !== 'deno') {
    assert.deepStrictEqual(actual, expected, message);
    return;
  }
  const apart = (lines) => [lines.filter(isReport), lines.filter((l) => !isReport(l))];
  assert.deepStrictEqual(apart(actual), apart(expected), message);
}

module.exports = { runtime, byRuntime, assertReportOrder };

'use strict';
// Which runtime runs the tests (node, bun or deno), for the few expectations
// that differ by runtime; each such difference is listed in "Other runtimes"
// of docs/api.md.
/* global Bun, Deno */
const runtime = typeof Deno !== 'undefined' ? 'deno' : typeof Bun !== 'undefined' ? 'bun' : 'node';

// The value of `values` (an object keyed node, bun, deno) for this runtime.
const byRuntime = (values) => values[runtime];

module.exports = { runtime, byRuntime };

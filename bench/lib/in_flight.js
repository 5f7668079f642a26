'use strict';
// Throughput with a fixed number of operations in flight: `width` are issued
// at once, and every completion issues the next one until `total` have been
// issued; the figure is total / (last completion - first issue), per second.
// With width 1 this is one operation at a time (latency).
const c = require('./common');

// issue(onDone) starts one operation and returns whether it was accepted.
function inFlight(issue, width, total) {
  return new Promise((resolve, reject) => {
    let issued = 0;
    let done = 0;
    let failed = null;
    const t0 = c.nowNs();
    const onDone = () => {
      done += 1;
      if (issued < total) next();
      if (done === total) resolve(total / ((c.nowNs() - t0) / 1e9));
    };
    const next = () => {
      issued += 1;
      if (!issue(onDone) && !failed) {
        failed = new Error(`operation ${issued} refused`);
        reject(failed);
      }
    };
    const first = Math.min(width, total);
    for (let i = 0; i < first && !failed; i++) next();
  });
}

// The widths of the growth table and the operations each one runs.
const WIDTHS = [1, 100, 10000, 100000];
function totalFor(width, long) {
  if (width === 1) return long ? 10000 : 2000;
  if (width === 100) return long ? 100000 : 20000;
  if (width === 10000) return long ? 100000 : 20000;
  return long ? 2 * width : width;
}

// `start(onDone)` issued `count` times back to back (callbacks cannot run
// inside the loop): wall and script-thread CPU ns per call, and how many
// `accepted(result)` let through; resolves once all of those completed.
async function burst(start, count, cpuNs, accepted = () => true) {
  let done = 0;
  const onDone = () => { done += 1; };
  c.gc();
  const c0 = cpuNs();
  const t0 = c.nowNs();
  let ok = 0;
  for (let i = 0; i < count; i++) if (accepted(start(onDone))) ok++;
  const t1 = c.nowNs();
  const c1 = cpuNs();
  await c.waitFor(() => done, ok);
  return { script: (t1 - t0) / count, cpu: (c1 - c0) / count, refused: count - ok };
}

// What every in-flight group measures in one repeat, pushed as script_ns,
// script_cpu_ns and rate_w<W>: a burst of n, then every width in turn.
async function repeatFigures({ start, issue, accepted, n, long, cpuNs, push }) {
  const b = await burst(start, n, cpuNs, accepted);
  push('script_ns', b.script);
  push('script_cpu_ns', b.cpu);
  for (const w of WIDTHS) {
    c.gc();
    push(`rate_w${w}`, await inFlight(issue, w, totalFor(w, long)));
  }
  return b;
}

// Warm-up for the same.
async function warmUp({ start, issue, accepted, n, cpuNs }) {
  await burst(start, Math.min(n, 5000), cpuNs, accepted);
  await inFlight(issue, 1, 300);
}

module.exports = { inFlight, burst, repeatFigures, warmUp, WIDTHS, totalFor };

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
  if (width === 10000) return long ? 100000 : 30000;
  return long ? 2 * width : width;
}

module.exports = { inFlight, WIDTHS, totalFor };

'use strict';
// A promise over one asynchronous addon call, with the `signal` option:
// an already aborted signal starts nothing and rejects with its reason; an
// abort while the call is pending runs the call's own cancel (if it has one)
// and rejects with the reason; whichever of result, failure and abort comes
// first on the script thread settles the promise, the rest is dropped.
const { readOptions, readSignal, watch } = require('./abort');
const { settleOnce } = require('./settle_once');

// start(resolve, reject, signal) makes the call: it passes `resolve` to the
// addon as the callback, rejects at once for a failure the addon returned,
// and returns the cancel function (or null when there is none).
function promised(where, options, start) {
  return new Promise((resolve, reject) => {
    const signal = readSignal(readOptions(options, where), where);
    if (signal !== undefined && signal.aborted) {
      reject(signal.reason);
      return;
    }
    const s = settleOnce(resolve, reject);
    const cancel = start(s.resolve, s.reject, signal);
    if (signal === undefined || s.done()) return;
    const onAbort = () => {
      if (s.done()) return;
      try {
        if (cancel) cancel();
      } catch (e) {
        // The cancel itself failed (a library fault): say so rather than
        // pretend the task was cancelled.
        s.reject(e);
        return;
      }
      s.reject(signal.reason);
    };
    // Script code that the call ran (a getter of the task object) may have
    // aborted the signal already; its listener was not there yet.
    if (signal.aborted) {
      onAbort();
      return;
    }
    s.onEnd(watch(signal, onAbort));
  });
}

module.exports = { promised };

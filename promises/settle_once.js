'use strict';
// The one-shot settlement that the promise forms share: the first of result,
// failure or abort settles the promise; whatever comes later is dropped.

// Returns { resolve, reject, done, onEnd }: `onEnd(fn)` registers what to undo
// (the abort listener) when the promise settles.
function settleOnce(resolve, reject) {
  let pending = true;
  let undo = null;
  const end = (fn, value) => {
    if (!pending) return;
    pending = false;
    if (undo) {
      const u = undo;
      undo = null;
      u();
    }
    fn(value);
  };
  return {
    resolve: (value) => end(resolve, value),
    reject: (error) => end(reject, error),
    done: () => !pending,
    onEnd: (fn) => { undo = fn; },
  };
}

module.exports = { settleOnce };

'use strict';
// One abort listener per signal, however many operations share it.
//
// A signal is often made once for a whole job (`AbortSignal.timeout(…)`) and
// given to thousands of operations. A listener of each would make every
// start and every settlement walk the signal's listener list, and past ten
// of them Node warns of a leak (MaxListenersExceededWarning). So each signal
// that has pending operations gets one listener, over the set of those
// operations; the last one to settle removes it. An operation is any object
// with `abort(reason)`.
const { AbortError } = require('./arg_errors');

// signal -> its Watch, while it has pending operations and has not fired.
const watches = new WeakMap();

// What an aborted signal's operations reject with: its reason. A real
// AbortSignal always has one; for a look-alike without, Node's AbortError.
const reasonOf = (signal) => (signal.reason !== undefined ? signal.reason : new AbortError());

class Watch {
  constructor(signal) {
    this.signal = signal;
    this.pending = new Set();
    this.fired = false;
    this.onAbort = () => this.fire();
    signal.addEventListener('abort', this.onAbort);
  }

  // Aborts every pending operation once. The watch is off the signal first,
  // so an operation started from here on finds the signal aborted and never
  // joins it; an operation that settles meanwhile leaves the set, which a
  // Set's iteration allows.
  fire() {
    if (this.fired) return;
    this.fired = true;
    watches.delete(this.signal);
    this.signal.removeEventListener('abort', this.onAbort);
    const reason = reasonOf(this.signal);
    const { pending } = this;
    for (const op of pending) {
      pending.delete(op);
      op.abort(reason);
    }
  }
}

// Adds `op` to the pending operations of `signal` (not aborted); returns the
// watch to give back to `unwatch` when `op` settles.
function watch(signal, op) {
  let w = watches.get(signal);
  if (w === undefined) {
    w = new Watch(signal);
    watches.set(signal, w);
  }
  w.pending.add(op);
  return w;
}

// `op` settled: it leaves its watch (if it had joined one), and the last one
// out takes the listener off the signal.
function unwatch(w, op) {
  if (w === null || !w.pending.delete(op) || w.pending.size > 0 || w.fired) return;
  watches.delete(w.signal);
  w.signal.removeEventListener('abort', w.onAbort);
}

module.exports = { watch, unwatch, reasonOf };

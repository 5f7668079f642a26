'use strict';
// What a task and a call with a signal share: pending from their start until
// their result or their signal's abort, whichever comes first on the script
// thread, settles the promise; the other is dropped. A subclass says what an
// abort does (abort(reason)) beyond settling.
const { watch, unwatch, reasonOf } = require('./abort');
const { settle } = require('./failure');

class Signalled {
  constructor(resolve, reject) {
    this.resolve = resolve;
    this.reject = reject;
    this.pending = true;
    this.watch = null;
  }

  // Once the library took the operation. Script code that the call ran (a
  // getter of the task object) may have aborted the signal already, before
  // the operation could join its watch.
  join(signal) {
    if (signal.aborted) this.abort(reasonOf(signal));
    else this.watch = watch(signal, this);
  }

  // The library refused it: the callback is never called.
  refuse(failure) {
    this.pending = false;
    this.reject(failure);
  }

  deliver(result) {
    if (!this.pending) return;
    this.pending = false;
    unwatch(this.watch, this);
    settle(result, this.resolve, this.reject);
  }
}

module.exports = { Signalled };

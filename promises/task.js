'use strict';
// assignTask: Kernel.AssignTask as a promise of the task result, cancelled
// through CancelTask when its signal aborts.
//
// The promise fulfils with a result whose return_code is not negative; a
// task the kernel refused (a failure status) or that failed (a negative
// return_code in its result) rejects, with the status or result attached
// (failure.js).
const { readOptions, readSignal } = require('./options');
const { reasonOf } = require('./abort');
const { Signalled } = require('./signalled');
const { refused, settle } = require('./failure');
const { invalidArgType } = require('./arg_errors');

// A task with a signal, from its assignment until its result or its abort,
// whichever comes first on the script thread; the other is dropped.
class CancellableTask extends Signalled {
  constructor(kernel, task, signal, resolve, reject) {
    super(resolve, reject);
    this.kernel = kernel;
    this.taskerId = 0;
    const status = kernel.AssignTask(task, (result) => this.deliver(result));
    // The addon calls back in a later turn; a stand-in may have done so inside.
    if (!this.pending) return;
    if (status.return_code < 0) {
      // A refused task holds nothing.
      this.refuse(refused(status, 'status'));
      return;
    }
    this.taskerId = status.tasker_id;
    this.join(signal);
  }

  // The kernel still reports the task (a cancelled one with its own code);
  // that report finds the task settled and is dropped.
  abort(reason) {
    if (!this.pending) return;
    this.pending = false;
    try {
      this.kernel.CancelTask(this.taskerId);
    } catch (e) {
      // The cancel itself failed (a library fault): say so rather than
      // pretend the task was cancelled.
      this.reject(e);
      return;
    }
    this.reject(reason);
  }
}

const isTaskTarget = (k) => k !== null && typeof k === 'object' && typeof k.AssignTask === 'function';

function assignTask(kernel, task, options) {
  if (!isTaskTarget(kernel)) {
    return Promise.reject(invalidArgType('kernel', 'a Kernel object or a GetKernel() handle', kernel));
  }
  let signal;
  try {
    signal = options === undefined ? undefined : readSignal(readOptions(options));
  } catch (e) {
    return Promise.reject(e);
  }
  if (signal === undefined) {
    return new Promise((resolve, reject) => {
      const status = kernel.AssignTask(task, (result) => settle(result, resolve, reject));
      if (status.return_code < 0) reject(refused(status, 'status'));
    });
  }
  // Checked before anything is assigned: an abort could not be passed on.
  if (typeof kernel.CancelTask !== 'function') {
    return Promise.reject(invalidArgType('kernel',
      'a Kernel object when options.signal is given (a GetKernel() handle cannot cancel)', kernel));
  }
  if (signal.aborted) return Promise.reject(reasonOf(signal));
  return new Promise((resolve, reject) => {
    new CancellableTask(kernel, task, signal, resolve, reject); // eslint-disable-line no-new
  });
}

module.exports = { assignTask };

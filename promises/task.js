'use strict';
// assignTask: Kernel.AssignTask as a promise of the task result, cancelled
// through CancelTask when its signal aborts.
const { promised } = require('./promised');
const { failure } = require('./failure');

function assignTask(kernel, task, options) {
  return promised('assignTask', options, (resolve, reject, signal) => {
    // Checked before anything is assigned: an abort could not be passed on.
    if (signal !== undefined && (kernel === null || typeof kernel !== 'object' || typeof kernel.CancelTask !== 'function')) {
      const e = new TypeError('assignTask: a signal needs a Kernel object (one with CancelTask)');
      e.code = 'ERR_INVALID_ARG_TYPE';
      throw e;
    }
    const status = kernel.AssignTask(task, resolve);
    if (status.return_code < 0) {
      // A refused task never reaches the callback and holds nothing.
      reject(failure(status.return_info, status.return_code, 'status', status));
      return null;
    }
    // The kernel still reports the task (a cancelled one with its own code);
    // that report finds the promise settled and is dropped.
    return () => kernel.CancelTask(status.tasker_id);
  });
}

module.exports = { assignTask };

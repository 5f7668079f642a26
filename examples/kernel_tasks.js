'use strict';
// Kernel tasks: synchronous tasks (with their timeout), asynchronous tasks
// with callbacks, cancelling one, the current-kernel handle and the three
// probes. Runs over the project's own kernel build, whose method 0 echoes the
// task's common_args (or joins its custom_args when split) and whose method 1
// waits common_args milliseconds. Ends by itself once every callback ran.
//
//   node examples/kernel_tasks.js
const path = require('path');
const { Version, GetKernel, Kernel } = require('..');

const config = {
  work_path: path.join(__dirname, '..'),
  local_cpu_thread: 2,
  network_client: {
    work_thread: 1, data_length: 65536, con_timeout: 500, heart_check: 0,
    debug_infos: 0, max_msg_cache: 1024, max_con_total: 4, clients: [],
  },
  plugins: [],
};

// Every key of a task is required; these are the defaults of this example.
const task = (fields) => ({
  tasker_id: 0, method_id: 0, plugin_id: '', grain_size: 1, split_size: 1,
  timeout_wait: 5, serialize_type: 0, distribute_type: 0, common_args: '',
  custom_args: [], ...fields,
});

const show = (label, value) => console.log(`${label}: ${JSON.stringify(value)}`);

console.log(`kovren-js ${Version()}`);
const kernel = new Kernel(config);
show('Test()', kernel.Test());
show('TestJson', kernel.TestJson('{"a":1}'));
show('GetTaskerID()', kernel.GetTaskerID());

// The TestAsync callback is called twice with the next task result the kernel
// reports, whichever task that is: here the first synchronous task below.
show('TestAsync', kernel.TestAsync((a, id, c, d, serializeType, zero, info, data) => {
  show('TestAsync callback', [a, id, c, d, serializeType, zero, info, data]);
}));

// Synchronous: the script thread waits (up to timeout_wait seconds) and gets
// the task result object back...
show('sync echo', kernel.AssignTask(task({ common_args: 'hello kernel' })));
show('sync split', kernel.AssignTask(task({ split_size: 3, custom_args: ['a-', 'b-', 'c'] })));
// ...or a status object: a bad task, or a task that outlasts its timeout
// (it is then cancelled and its late result discarded).
show('sync bad task', kernel.AssignTask({ tasker_id: 0 }));
show('sync split mismatch', kernel.AssignTask(task({ split_size: 3, custom_args: ['only one'] })));
show('sync timeout', kernel.AssignTask(task({ method_id: 1, common_args: '3000', timeout_wait: 1 })));

// Through GetKernel(): AssignTask of the Kernel object built last.
show('GetKernel().AssignTask', GetKernel().AssignTask(task({ common_args: 'via the current kernel' })));

// Asynchronous: a status now, the result object later, once, on this thread.
let outstanding = 0;
function whenDone(label) {
  outstanding += 1;
  return (result) => {
    show(label, result);
    outstanding -= 1;
    if (outstanding === 0) console.log('all task callbacks ran; the process ends by itself');
  };
}
show('async echo', kernel.AssignTask(task({ common_args: 'hello later' }), whenDone('async echo result')));

// A slow task (waits 10 s), cancelled at once: its callback still runs, with
// the code the kernel reports for a cancelled task.
const slow = kernel.AssignTask(task({ method_id: 1, common_args: '10000' }), whenDone('cancelled task result'));
show('async slow', slow);
show('CancelTask(slow)', kernel.CancelTask(slow.tasker_id));
show('CancelTask(unknown)', kernel.CancelTask(999999));

// A refused task never reaches its callback and keeps nothing alive.
show('async refused', kernel.AssignTask(task({ method_id: 42 }), () => { throw new Error('never called'); }));

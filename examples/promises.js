'use strict';
// The promise forms of kovren-js/promises: tasks and direct calls awaited,
// refusals and a failed task caught, an AbortSignal cancelling a slow task,
// and the ticker's info and data events consumed with for await, ended by
// break, by a signal and by a full buffer. Ends by itself once the last
// iteration has ended.
//
//   node examples/promises.js
const path = require('path');
const { Kernel, Create, GetCreate } = require('..');
const { assignTask, directCall, subscribeInfo, subscribeData } = require('../promises');

const kernel = new Kernel({
  work_path: path.join(__dirname, '..'),
  local_cpu_thread: 2,
  network_client: {
    work_thread: 1, data_length: 65536, con_timeout: 500, heart_check: 0,
    debug_infos: 0, max_msg_cache: 1024, max_con_total: 4, clients: [],
  },
  plugins: [{ work: true, name: 'echo', version: '1.0' }, { work: true, name: 'ticker', version: '1.0' }],
});
// Kept where main() reads them: between its calls a Create has nothing
// outstanding, and one that no code reads any more can then be collected
// (the GetCreate below finds it only while it lives).
const echo = new Create('echo');
const ticker = new Create('ticker');
const task = (fields) => ({
  tasker_id: 0, method_id: 0, plugin_id: '', grain_size: 1, split_size: 1,
  timeout_wait: 5, serialize_type: 0, distribute_type: 0, common_args: '',
  custom_args: [], ...fields,
});
const show = (label, value) => console.log(`${label}: ${JSON.stringify(value, (k, v) => (typeof v === 'bigint' ? `${v}n` : v))}`);

async function main() {
  show('task result', await assignTask(kernel, task({ common_args: 'hello promise' })));
  try {
    await assignTask(kernel, task({ split_size: 2, custom_args: ['only one'] }));
  } catch (e) {
    // A failure status becomes the rejection: the addon's text, a string
    // code, the library's number and the status.
    show('task refused', { message: e.message, code: e.code, return_code: e.return_code, status: e.status });
  }

  // A task that fails in the kernel rejects as well, with its result: here
  // one cancelled by hand (the kernel reports it with -9).
  const id = kernel.GetTaskerID();
  const doomed = assignTask(kernel, task({ tasker_id: id, method_id: 1, common_args: '60000' }));
  kernel.CancelTask(id);
  await doomed.catch((e) => show('task failed', { message: e.message, code: e.code, return_code: e.return_code }));

  // Method 1 waits common_args milliseconds; the abort cancels it.
  const slow = assignTask(kernel, task({ method_id: 1, common_args: '60000' }), { signal: AbortSignal.timeout(50) });
  await slow.catch((e) => show('slow task', e.name));

  show('call result', await directCall(echo, 1, 2, 'hello plugin'));
  await directCall(new GetCreate('echo'), 1, 2, 42).catch((e) => show('call refused', e.reply));

  let seen = 0;
  for await (const event of subscribeInfo(ticker)) {
    show('info event', event);
    if (++seen === 3) break; // ends the subscription
  }

  const stop = new AbortController();
  setTimeout(() => stop.abort(), 100);
  let data = 0;
  try {
    for await (const event of subscribeData(ticker, { signal: stop.signal })) data += event.size > 0 ? 1 : 0;
  } catch (e) {
    show('data events until the abort', { some: data > 0, error: e.name });
  }

  // A consumer slower than the ticker: at most 5 events wait, the oldest go.
  const busy = subscribeInfo(ticker, { highWaterMark: 5, overflow: 'drop-oldest' });
  await new Promise((resolve) => setTimeout(resolve, 300));
  const { value } = await busy.next();
  show('slow consumer', { dropped: busy.dropped > 0, next: value.info });
  await busy.return();
  console.log('every promise settled and every iteration ended; the process ends by itself');
}

main();

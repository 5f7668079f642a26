'use strict';
// A tour of the addon over the project's own library builds: tasks on the
// kernel's threads, plugin calls and event streams, and a worker thread that
// attaches to a plugin object of the main thread. The process ends by itself
// once every callback has been delivered and every subscription ended.
const path = require('path');
const { Worker } = require('worker_threads');
const { Version, GetKernel, Kernel, Create } = require('..');

const config = {
  work_path: path.join(__dirname, '..'),
  local_cpu_thread: 4,
  network_client: {
    work_thread: 1, data_length: 65536, con_timeout: 500, heart_check: 0,
    debug_infos: 0, max_msg_cache: 1024, max_con_total: 4, clients: [],
  },
  plugins: [
    { work: true, name: 'echo', version: '1.0' },
    { work: true, name: 'ticker', version: '1.0' },
  ],
};

const task = (fields) => ({
  tasker_id: 0, method_id: 0, plugin_id: '', grain_size: 1, split_size: 1,
  timeout_wait: 5, serialize_type: 0, distribute_type: 0, common_args: '',
  custom_args: [], ...fields,
});

const show = (label, value) => console.log(`${label.padEnd(34)} ${JSON.stringify(value)}`);

console.log(`kovren-js ${Version()}\n`);
const kernel = new Kernel(config);
show('Test()', kernel.Test());
show('TestJson("{\\"a\\":1}")', kernel.TestJson('{"a":1}'));

console.log('\n-- kernel tasks');
show('synchronous echo', kernel.AssignTask(task({ common_args: 'hello kernel' })));
show('through GetKernel()', GetKernel().AssignTask(task({ common_args: 'via current kernel' })));
show('timeout (waits 3 s, allows 1 s)', kernel.AssignTask(task({ method_id: 1, common_args: '3000', timeout_wait: 1 })));

const split = task({ split_size: 3, custom_args: ['part-a', 'part-b', 'part-c'] });
show('asynchronous split task', kernel.AssignTask(split, (result) => show('  split task result', result)));

const slow = kernel.AssignTask(task({ method_id: 1, common_args: '5000' }), (result) => show('  cancelled task result', result));
show('asynchronous slow task', slow);
show('CancelTask(slow)', kernel.CancelTask(slow.tasker_id));

console.log('\n-- plugins');
const echo = new Create('echo');
show('echo DirectCall sync', echo.DirectCall(1, 2, 'hello plugin'));
show('echo DirectCall async', echo.DirectCall(1, 2, 'later', (result) => show('  echo call result', result)));

const ticker = new Create('ticker');
let infos = 0;
let datas = 0;
let lastInfo = null;
const infoSub = ticker.SubscribeInfo((e) => { infos += 1; lastInfo = e; });
const dataSub = ticker.SubscribeData(() => { datas += 1; });
show('ticker subscriptions (info, data)', [infoSub, dataSub]);

const worker = new Worker(`
  const { parentPort, threadId } = require('worker_threads');
  const { GetCreate } = require(${JSON.stringify(path.join(__dirname, '..'))});
  const ticker = new GetCreate('ticker');
  let seen = 0;
  const n = ticker.SubscribeInfo(() => { seen += 1; });
  setTimeout(() => {
    ticker.UnsubscribeInfo(n);
    parentPort.postMessage({ threadId, subscription: n, seen });
  }, 300);
`, { eval: true });
worker.on('message', (m) => show('  worker (GetCreate) received', m));

setTimeout(() => {
  ticker.UnsubscribeInfo(infoSub);
  ticker.UnsubscribeData(dataSub);
  show('  main thread received (info, data)', [infos, datas]);
  show('  last info event', lastInfo);
  console.log('\nall subscriptions ended; the process exits once the last callbacks ran');
}, 400);

'use strict';
// Worker threads attaching with GetCreate: the main thread builds the kernel
// and the Create objects; each worker attaches to them by name, makes direct
// calls and subscribes to the ticker. Every result and event of a worker's
// calls is delivered on that worker's own thread. Ends by itself once every
// worker has finished.
//
//   node examples/workers.js
const path = require('path');
const { Worker, isMainThread, parentPort, threadId, workerData } = require('worker_threads');
const { Kernel, Create, GetCreate } = require('..');

const WORKERS = 2;

if (isMainThread) {
  const kernel = new Kernel({
    work_path: path.join(__dirname, '..'),
    local_cpu_thread: 1,
    network_client: {
      work_thread: 1, data_length: 65536, con_timeout: 500, heart_check: 0,
      debug_infos: 0, max_msg_cache: 1024, max_con_total: 4, clients: [],
    },
    plugins: [
      { work: true, name: 'echo', version: '1.0' },
      { work: true, name: 'ticker', version: '1.0' },
    ],
  });
  // Registered under their names for the whole process; they must stay
  // reachable while the workers use them.
  const echo = new Create('echo');
  const ticker = new Create('ticker');
  console.log(`main thread ${threadId}: Create("echo") and Create("ticker") registered`);

  let running = WORKERS;
  for (let i = 1; i <= WORKERS; i += 1) {
    const worker = new Worker(__filename, { workerData: { index: i } });
    worker.on('message', (m) => console.log(`main thread: worker ${m.index} reported ${JSON.stringify(m)}`));
    worker.on('error', (err) => { console.error(err); process.exitCode = 1; });
    worker.on('exit', (code) => {
      console.log(`main thread: worker ${i} exited with code ${code}`);
      running -= 1;
      if (running === 0) {
        // Nothing left to wait for: the process ends by itself.
        console.log(`main thread: all workers done (${[kernel, echo, ticker].length} objects kept until here)`);
      }
    });
  }
} else {
  const { index } = workerData;
  const say = (text) => console.log(`worker ${index} (thread ${threadId}): ${text}`);

  const echo = new GetCreate('echo');
  const ticker = new GetCreate('ticker');
  say(`sync DirectCall -> ${echo.DirectCall(index, 0, `hello from worker ${index}`)}`);

  const report = { index, threadId };
  let pending = 2;
  const done = () => {
    pending -= 1;
    if (pending === 0) {
      parentPort.postMessage(report);
      // Nothing is outstanding any more: the worker ends by itself.
    }
  };

  const reply = JSON.parse(echo.DirectCall(index, 0, `later, worker ${index}`, (result) => {
    // Delivered here, on the worker's thread.
    say(`call result on thread ${threadId}: ${JSON.stringify(result)}`);
    report.callResult = result.result_data;
    done();
  }));
  say(`async DirectCall dispatched with caller_id ${reply.caller_id}`);

  let seen = 0;
  const number = ticker.SubscribeInfo((event) => {
    if (seen >= 3) return; // already ended; a queued event may still arrive
    seen += 1;
    if (seen === 3) {
      ticker.UnsubscribeInfo(number);
      say(`3 ticker info events on thread ${threadId}, last "${event.info}"; unsubscribed`);
      report.infoEvents = seen;
      done();
    }
  });
  say(`subscribed to ticker info events as number ${number}`);
}

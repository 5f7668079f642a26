'use strict';
// A worker environment of a model program: runs the steps the coordinator
// sends (alone, or released together with other environments' steps by a
// shared barrier) and forwards every callback it receives.
const { parentPort, workerData } = require('worker_threads');
const common = require('./common');
const { Agent } = require('./agent');

const addon = require(common.indexPath);
const agent = new Agent(addon, (rec) => parentPort.postMessage({ type: 'delivery', rec }));
const barrier = new Int32Array(workerData.barrier);

parentPort.on('message', (m) => {
  if (m.type === 'step') {
    parentPort.postMessage({ type: 'done', id: m.id, outcome: agent.run(m.step) });
  } else if (m.type === 'par') {
    parentPort.postMessage({ type: 'ready', id: m.id });
    Atomics.wait(barrier, m.slot, 0);
    parentPort.postMessage({ type: 'done', id: m.id, outcome: agent.run(m.step) });
  } else if (m.type === 'exit') {
    process.exit(m.code);
  } else if (m.type === 'finish') {
    // Everything goes; the worker must then end by itself.
    agent.dropAll();
    global.gc();
    setImmediate(() => {
      global.gc();
      parentPort.postMessage({ type: 'finished' });
      parentPort.unref();
    });
  }
});
parentPort.postMessage({ type: 'started' });

'use strict';
// Shared pieces of the model test: where the addon and the harness are, the
// kernel configuration every environment uses, the task object of a step,
// the texts the model expects, and the seeded random source.
const stress = require('../stress/common');

const { root, indexPath, harnessPath } = stress;

// The stress runs' configuration, with a small fixed pool: programs start
// several kernels in a row and the pool size does not matter to them.
const config = () => stress.config({ local_cpu_thread: 2 });

// Method 1 waits `ms` and echoes it; everything else is method 0 echoing the
// token. A synchronous task that is not expected to complete gives up at
// once (timeout 0).
function task(step) {
  const wait = step.mode === 'wait';
  const quick = step.sync && (step.mode === 'hold' || step.mode === 'inline');
  return {
    tasker_id: step.taskerId || 0, method_id: wait ? 1 : 0, plugin_id: '', grain_size: 1, split_size: 1,
    timeout_wait: quick ? 0 : 5, serialize_type: 0, distribute_type: 0,
    common_args: wait ? String(step.ms) : step.token, custom_args: [],
  };
}

const text = {
  asyncAssigned: '异步任务下达完成。',
  noKernel: 'AssignTask 对象 Kernel 为空！',
  kernelEmpty: '对象 Kernel 为空！',
  timeoutCancelled: '同步任务处理超时！任务取消发起完成。',
  timeoutPrefix: '同步任务处理超时！',
  cancelIssued: '任务取消发起完成。',
  cancelMissing: '任务取消发起失败！任务信息不存在！',
  cancelRefused: '任务取消发起失败！',
  exists: (name) => `JS_Create 实例 ${name} 已经存在！`,
  createNoKernel: 'JS_Create 对象 Kernel 为空！',
  attachMissing: (name) => `JS_GetCreate 实例 ${name} 获取失败！`,
  kernelCount: 'JS_Kernel 入参数量异常！',
  dispatched: 'DirectCall 异步任务下达完成。',
  dispatchFailed: 'DirectCall 异步任务下达异常！',
};

// The stress runs' seeded PRNG with the helpers the generator needs.
function random(seed) {
  const next = stress.prng(seed);
  return {
    next,
    int: (n) => Math.floor(next() * n),
    chance: (p) => next() < p,
    pick: (arr) => arr[Math.floor(next() * arr.length)],
    // `table` is [[weight, value], ...]
    weighted(table) {
      const total = table.reduce((sum, [w]) => sum + w, 0);
      let x = next() * total;
      for (const [w, v] of table) {
        if ((x -= w) < 0) return v;
      }
      return table[table.length - 1][1];
    },
  };
}

module.exports = { root, indexPath, harnessPath, config, task, text, random };

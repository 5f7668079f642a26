'use strict';
// Shared pieces of the model test: where the addon and the harness are, the
// kernel configuration every environment uses, the task object of a step,
// the texts the model expects, and the seeded random source.
const path = require('path');

const root = path.resolve(__dirname, '..', '..');
const indexPath = path.join(root, 'index.js');
const harnessPath = path.join(root, 'test', 'harness');

function config() {
  return {
    work_path: '/tmp',
    local_cpu_thread: 2,
    network_client: {
      work_thread: 1, data_length: 1024, con_timeout: 100, heart_check: 0,
      debug_infos: 0, max_msg_cache: 16, max_con_total: 1, clients: [],
    },
    plugins: [
      { work: true, name: 'echo', version: '1' },
      { work: true, name: 'ticker', version: '1' },
    ],
  };
}

// Method 1 waits `ms` and echoes it; everything else is method 0 echoing the
// token. A synchronous task that is not expected to complete gives up at
// once (timeout 0).
function task(step) {
  const wait = step.mode === 'wait';
  const quick = step.sync && (step.mode === 'hold' || step.mode === 'inline');
  return {
    tasker_id: 0, method_id: wait ? 1 : 0, plugin_id: '', grain_size: 1, split_size: 1,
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

// Seeded PRNG (mulberry32) with the helpers the generator needs.
function random(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (n) => Math.floor(next() * n),
    chance: (p) => next() < p,
    pick: (arr) => arr[Math.floor(next() * arr.length)],
    // `table` is [[weight, value], ...]
    weighted(table) {
      const total = table.reduce((s, [w]) => s + w, 0);
      let x = next() * total;
      for (const [w, v] of table) {
        if ((x -= w) < 0) return v;
      }
      return table[table.length - 1][1];
    },
  };
}

module.exports = { root, indexPath, harnessPath, config, task, text, random };

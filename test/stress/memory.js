'use strict';
// Memory over a long steady run: tasks, direct calls, and events to
// subscriptions that come and go, in rounds. Measured after the warm-up
// rounds and after the whole run, each time once every task and call has
// been reported and freed memory went back to the system (common.js): bytes
// still allocated grow by less than ALLOCATED_SLACK_MB plus
// ALLOCATED_PER_ROUND_KB per round, resident memory stays below 2x + 50 MB
// of its level after warm-up. This is about leaks, not speed. Run with
// --expose-gc.
const {
  indexPath, harnessPath, sized, config, task, sleep, check, figures, settled, memoryNow,
} = require('./common');

const addon = require(indexPath);
const h = require(harnessPath);

const ALLOCATED_SLACK_MB = 1;
const ALLOCATED_PER_ROUND_KB = 1;

async function steadyRound(kernel, echo, ticker) {
  let left = 0;
  const done = () => { left--; };
  for (let i = 0; i < 400; i++) {
    const s = kernel.AssignTask(task({ common_args: `m${i}`.repeat(8) }), done);
    if (s.return_code === 0) left++;
  }
  for (let i = 0; i < 100; i++) {
    const r = JSON.parse(echo.DirectCall(i, 2, 'payload'.repeat(4), done));
    if (r.return_code >= 0) left++;
  }
  const n = ticker.SubscribeInfo(() => {});
  const m = ticker.SubscribeData(() => {});
  for (let k = 0; k < 1000 && left > 0; k++) await sleep(1);
  ticker.UnsubscribeInfo(n);
  ticker.UnsubscribeData(m);
  return left;
}

async function main() {
  h.reset();
  h.plugin.setTickerRate(20000);
  const kernel = new addon.Kernel(config());
  const echo = new addon.Create('echo');
  const ticker = new addon.Create('ticker');
  const t0 = Date.now();
  const warm = 20;
  const rounds = sized(400, 60);
  let unfinished = 0;
  for (let i = 0; i < warm; i++) unfinished += await steadyRound(kernel, echo, ticker);
  await settled(h, 'the warm-up rounds\' tasks and calls');
  const before = await memoryNow(h);
  for (let i = warm; i < rounds; i++) unfinished += await steadyRound(kernel, echo, ticker);
  h.plugin.setTickerRate(0);
  await settled(h, 'the rounds\' tasks and calls');
  const after = await memoryNow(h);
  figures('memory', {
    rounds, tasksAndCalls: rounds * 500, rssAfterWarmupMB: before.rssMB, rssAfterRunMB: after.rssMB,
    allocatedAfterWarmupMB: before.allocatedMB, allocatedAfterRunMB: after.allocatedMB, unfinished, ms: Date.now() - t0,
  });
  check(unfinished === 0, 'every task and call of every round finished');
  const allowedMB = ALLOCATED_SLACK_MB + ((rounds - warm) * ALLOCATED_PER_ROUND_KB) / 1024;
  check(after.allocatedMB - before.allocatedMB < allowedMB,
    `allocated ${after.allocatedMB} MB after the run, ${before.allocatedMB} MB after warm-up: grew by less than ${allowedMB.toFixed(2)} MB`);
  check(after.rssMB < 2 * before.rssMB + 50, `RSS ${after.rssMB} MB bounded by 2 x ${before.rssMB} + 50 MB`);
}

main().catch((e) => { console.log(`FAIL ${e.stack}`); process.exitCode = 1; });

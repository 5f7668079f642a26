'use strict';
// Resident memory over a long steady run: tasks, direct calls, and events
// to subscriptions that come and go, in rounds. RSS after the warm-up rounds
// and after the whole run are printed; only a generous bound is asserted
// (< 2x + 50 MB): this is about leaks, not speed. Run with --expose-gc.
const {
  indexPath, harnessPath, sized, config, task, gc, sleep, check, figures, rssMB,
} = require('./common');

const addon = require(indexPath);
const h = require(harnessPath);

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
  gc();
  await sleep(20);
  gc();
  const before = rssMB();
  for (let i = warm; i < rounds; i++) unfinished += await steadyRound(kernel, echo, ticker);
  h.plugin.setTickerRate(0);
  await sleep(20);
  gc();
  await sleep(20);
  gc();
  const after = rssMB();
  figures('memory', {
    rounds, tasksAndCalls: rounds * 500, rssAfterWarmupMB: before, rssAfterRunMB: after, unfinished, ms: Date.now() - t0,
  });
  check(unfinished === 0, 'every task and call of every round finished');
  check(after < 2 * before + 50, `RSS ${after} MB bounded by 2 x ${before} + 50 MB`);
}

main().catch((e) => { console.log(`FAIL ${e.stack}`); process.exitCode = 1; });

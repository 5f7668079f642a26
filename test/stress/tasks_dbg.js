'use strict';
// Tasks under load: the kernel's worker threads report asynchronous results
// (method 0 echoes its argument, method 1 waits the given milliseconds) while the script thread keeps assigning
// more and cancels some; in between, bursts of held tasks are reported by
// several native threads at once through the harness (plus a few ids no task
// has, which the addon must refuse back to the reporting thread).
//
// Checks: every accepted task's callback runs exactly once, with its own
// tasker id and either its echoed argument or the kernel's cancel report;
// no refused task is called back; every unknown id is refused; nothing is
// left pending; the process then exits by itself.
const {
  indexPath, harnessPath, sized, config, task, sleep, turn, check, figures, cores, rssMB,
} = require('./common');

const addon = require(indexPath);
const h = require(harnessPath);

h.reset();
h.plugin.setTickerRate(0);
const kernel = new addon.Kernel(config());

const total = sized(200000, 3000);
const chunk = 500;
const window = 8000;
const reporters = Math.max(2, Math.min(8, cores));
const stats = {
  total, assigned: 0, accepted: 0, refused: 0, callbacks: 0, duplicates: 0, wrong: 0,
  echoed: 0, cancelled: 0, cancelIssued: 0, cancelLate: 0, held: 0, heldReported: 0,
  unknownIds: 0, unknownRefused: 0, bursts: 0,
};
// Outstanding results by tasker id, counted: a library may hand out an id
// again as soon as its report is made, while that result is still on its way
// to its callback.
const pending = new Map();
let outstanding = 0;
function expectResult(id) {
  pending.set(id, (pending.get(id) || 0) + 1);
  outstanding++;
}
function resultCame(id) {
  const n = pending.get(id);
  if (!n) return false;
  if (n === 1) pending.delete(id);
  else pending.set(id, n - 1);
  outstanding--;
  return true;
}

function onResult(id, expect) {
  let seen = false;
  return (r) => {
    if (seen) { stats.duplicates++; return; }
    seen = true;
    stats.callbacks++;
    if (!resultCame(id)) { stats.wrong++; if (process.env.DBG) console.log("WRONG", id, expect, JSON.stringify(r), new Error().stack.split("\n")[1]); }
    if (!r || r.tasker_id !== id || Object.keys(r).join() !==
        'return_code,return_info,tasker_id,serialize_type,result_data') {
      { stats.wrong++; if (process.env.DBG) console.log("WRONG", id, expect, JSON.stringify(r), new Error().stack.split("\n")[1]); }
      return;
    }
    if (expect === 'held') {
      if (r.return_code === 0 && r.return_info === 'held' && r.result_data === 'held') stats.heldReported++;
      else { stats.wrong++; if (process.env.DBG) console.log("WRONG", id, expect, JSON.stringify(r), new Error().stack.split("\n")[1]); }
    } else if (r.return_code === 0 && r.return_info === 'ok' && r.result_data === expect) {
      stats.echoed++;
    } else if (r.return_code === -9) {
      stats.cancelled++;
    } else {
      { stats.wrong++; if (process.env.DBG) console.log("WRONG", id, expect, JSON.stringify(r), new Error().stack.split("\n")[1]); }
    }
  };
}

// Half the tasks to be cancelled wait a little on a kernel thread (method 1,
// 20 ms), so their cancels find them pending; the other half echo at once and
// race their cancels. All other tasks echo.
function assignOne(i, cancel) {
  const wait = cancel && i % 10 === 0;
  const args = wait ? '20' : `t${i}`;
  let id = 0;
  const cb = (r) => inner(r);
  let inner = null;
  stats.assigned++;
  const s = kernel.AssignTask(task({ method_id: wait ? 1 : 0, common_args: args, serialize_type: i & 3 }), cb);
  if (s.return_code !== 0) {
    stats.refused++;
    inner = () => { { stats.wrong++; if (process.env.DBG) console.log("WRONG", id, expect, JSON.stringify(r), new Error().stack.split("\n")[1]); } };
    return;
  }
  id = s.tasker_id;
  stats.accepted++;
  inner = onResult(id, args);
  expectResult(id);
  if (cancel) {
    const c = kernel.CancelTask(id);
    if (c.return_code === 0) stats.cancelIssued++;
    else stats.cancelLate++;
  }
}

function heldBurst(n) {
  h.kernel.scriptAssign({ mode: 'hold' });
  const ids = [];
  for (let i = 0; i < n; i++) {
    stats.assigned++;
    let inner = null;
    const s = kernel.AssignTask(task({ common_args: 'h' }), (r) => inner(r));
    if (s.return_code !== 0) { stats.refused++; inner = () => { { stats.wrong++; if (process.env.DBG) console.log("WRONG", id, expect, JSON.stringify(r), new Error().stack.split("\n")[1]); } }; continue; }
    stats.accepted++;
    stats.held++;
    inner = onResult(s.tasker_id, 'held');
    expectResult(s.tasker_id);
    ids.push(s.tasker_id);
  }
  h.kernel.scriptAssign({ mode: 'run' });
  const unknown = [];
  for (let k = 0; k < 3; k++) unknown.push(2000000000 + stats.bursts * 3 + k);
  stats.unknownIds += unknown.length;
  const out = h.kernel.reportTasks({
    ids: [...ids, ...unknown], threads: reporters, returnCode: 0, returnInfo: 'held', resultData: 'held',
  });
  stats.unknownRefused += out.thrown;
  check(out.calls === ids.length + unknown.length, `reportTasks made ${out.calls} calls`);
  stats.bursts++;
}

async function main() {
  const t0 = Date.now();
  let i = 0;
  let round = 0;
  while (i < total) {
    if (round++ % 8 === 7) {
      heldBurst(Math.min(chunk, total - i));
      i += Math.min(chunk, total - i);
    } else {
      const end = Math.min(total, i + chunk);
      for (; i < end; i++) assignOne(i, i % 5 === 0);
    }
    while (outstanding > window) await sleep(1);
    await turn();
  }
  for (let k = 0; k < 6000 && outstanding > 0; k++) await sleep(5);
  stats.pendingLeft = outstanding;
  stats.ms = Date.now() - t0;
  stats.rssMB = rssMB();
  stats.kernelThreads = h.kernel.counters().workerThreads;
  figures('tasks', stats);
  check(stats.accepted > 0 && stats.refused === 0, 'every task accepted');
  check(stats.callbacks === stats.accepted, `callbacks ${stats.callbacks} = accepted ${stats.accepted}`);
  check(stats.duplicates === 0, 'no callback ran twice');
  check(stats.wrong === 0, `no wrong result (${stats.wrong})`);
  check(stats.pendingLeft === 0, 'nothing left pending');
  check(stats.echoed + stats.cancelled + stats.heldReported === stats.accepted, 'every result accounted for');
  check(stats.heldReported === stats.held, 'every held task reported once');
  check(stats.unknownRefused === stats.unknownIds, 'every unknown id refused to the reporting thread');
  // Any callback after this point would be a second one.
  process.on('exit', () => {
    if (stats.callbacks !== stats.accepted) {
      console.log('FAIL a callback ran after the final count');
      process.exitCode = 1;
    }
  });
}

main().catch((e) => { console.log(`FAIL ${e.stack}`); process.exitCode = 1; });

'use strict';
// Shared pieces of the benchmark groups: where the builds are, loading the
// addon / harness / baseline, the kernel configuration both sides use, clocks,
// memory readings and the one line a group prints for bench/run.js.
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '..', '..');

function buildDir() {
  return process.env.KOVREN_JS_BUILD_DIR
    ? path.resolve(process.env.KOVREN_JS_BUILD_DIR)
    : path.join(root, 'build-bench');
}

function baselinePath() {
  return path.join(buildDir(), 'Release', 'bench_baseline.node');
}

function harnessPath() {
  return path.join(buildDir(), 'Release', 'harness.node');
}

// index.js honours KOVREN_JS_BUILD_DIR, which bench/run.js always sets.
const loadAddon = () => require(root);
const loadHarness = () => require(path.join(root, 'test', 'harness'));
const loadBaseline = () => require(baselinePath());

// Worker threads of the kernel on both sides (CI machines have 2 cores).
const KERNEL_THREADS = 2;

const kernelConfig = {
  work_path: root,
  local_cpu_thread: KERNEL_THREADS,
  network_client: {
    work_thread: 1, data_length: 65536, con_timeout: 500, heart_check: 0,
    debug_infos: 0, max_msg_cache: 1024, max_con_total: 4, clients: [],
  },
  plugins: [
    { work: true, name: 'echo', version: '1.0' },
    { work: true, name: 'ticker', version: '1.0' },
  ],
};

// Method 0 echoes common_args back as the result.
const echoTask = (fields) => ({
  tasker_id: 0, method_id: 0, plugin_id: '', grain_size: 1, split_size: 1,
  timeout_wait: 5, serialize_type: 0, distribute_type: 0, common_args: 'bench',
  custom_args: [], ...fields,
});

// Monotonic nanoseconds as a Number (exact well beyond any run's length).
const nowNs = () => Number(process.hrtime.bigint());

function options() {
  const o = { side: 'both', repeats: 5, long: false };
  for (const a of process.argv.slice(2)) {
    const m = /^--([^=]+)(?:=(.*))?$/.exec(a);
    if (!m) continue;
    const v = m[2] === undefined ? true : m[2];
    o[m[1]] = /^\d+$/.test(String(v)) ? Number(v) : v;
  }
  return o;
}

function procStatus(field) {
  const text = fs.readFileSync('/proc/self/status', 'utf8');
  const m = new RegExp(`^${field}:\\s+(\\d+)\\s+kB`, 'm').exec(text);
  return m ? Number(m[1]) * 1024 : NaN;
}

// Resets the peak resident size (VmHWM) to the current one; false when the
// kernel does not allow it.
function resetPeak() {
  try {
    fs.writeFileSync('/proc/self/clear_refs', '5');
    return true;
  } catch (_) {
    return false;
  }
}

function gc() {
  if (typeof global.gc === 'function') {
    global.gc();
    global.gc();
  }
}

// Resolves once `count()` reaches `target`. Polls from a 5 ms timer, so the
// loop is not kept spinning and the callbacks being measured stay a bare
// counter increment (they record their own end time). Rejects when no
// progress at all happens for `stallMs` (a hang guard, not a timing check).
function waitFor(count, target, stallMs = 30000) {
  return new Promise((resolve, reject) => {
    let last = -1;
    let lastChange = Date.now();
    const tick = () => {
      const c = count();
      if (c >= target) return resolve();
      if (c !== last) {
        last = c;
        lastChange = Date.now();
      } else if (Date.now() - lastChange > stallMs) {
        return reject(new Error(`stalled at ${c} of ${target}`));
      }
      setTimeout(tick, 5);
    };
    tick();
  });
}

// Runs the sides of a group in one process, their repeats interleaved (the
// order flips every repeat) so that both see the same machine state.
// makers[side](opts) → { once(repeat) → { metric: value }, warm?(), check?(),
// cleanup?(), notes? } (may be async); check() runs once after the repeats and
// its figures are added like a repeat's. `both` runs every side of makers. A side whose setup or run throws gets { error };
// the other side carries on.
async function interleave(o, makers) {
  const sides = o.side === 'both' ? Object.keys(makers) : [o.side];
  const out = {};
  const live = {};
  for (const side of sides) {
    out[side] = { metrics: {} };
    try {
      live[side] = await makers[side](o);
      if (live[side].warm) await live[side].warm();
    } catch (e) {
      out[side].error = describe(e);
    }
  }
  for (let r = 0; r < o.repeats; r++) {
    const order = r % 2 ? [...sides].reverse() : sides;
    for (const side of order) {
      if (!live[side]) continue;
      try {
        const m = await live[side].once(r);
        for (const [k, v] of Object.entries(m)) {
          if (v !== undefined) (out[side].metrics[k] ||= []).push(v);
        }
      } catch (e) {
        out[side].error = describe(e);
        delete live[side];
      }
    }
  }
  for (const side of sides) {
    if (!live[side]) continue;
    try {
      if (live[side].check) {
        const m = await live[side].check();
        for (const [k, v] of Object.entries(m)) (out[side].metrics[k] ||= []).push(v);
      }
      if (live[side].cleanup) await live[side].cleanup();
    } catch (e) {
      out[side].error = describe(e);
    }
    if (live[side].notes) out[side].notes = live[side].notes;
  }
  return { sides: out };
}

function describe(e) {
  return String((e && e.stack) || e).split('\n').slice(0, 3).join(' | ');
}

// The one line bench/run.js reads.
function emit(result) {
  process.stdout.write(`BENCH_RESULT ${JSON.stringify(result)}\n`);
}

// Runs `body(opts)` → { metrics: { name: [values...] }, notes? } and emits it;
// an error becomes { error } so the table can say why a figure is missing.
function main(body) {
  const opts = options();
  Promise.resolve()
    .then(() => body(opts))
    .then((r) => emit({ side: opts.side, ...r }))
    .catch((e) => {
      emit({ side: opts.side, error: describe(e) });
      process.exitCode = 1;
    });
}

module.exports = {
  root, buildDir, baselinePath, harnessPath, loadAddon, loadHarness, loadBaseline,
  KERNEL_THREADS, kernelConfig, echoTask, nowNs, options, procStatus, resetPeak, gc,
  waitFor, emit, main, interleave,
};

'use strict';
// The benchmark suite: builds what it needs, runs every group in fresh node
// processes (addon side and raw Node-API baseline side separately), prints
// one table of ratios and writes the same figures as JSON to bench/results/.
//
//   node bench/run.js [--long] [--no-build] [--only=direct,info,data,floor,async,sync,memory]
//                     [--repeats=N]
//
// The build folder is $KOVREN_JS_BUILD_DIR, or build-bench/ at the top of the
// repository. Figures are printed, never asserted: the target column says
// what the addon aims for, the last column whether this run met it.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.resolve(__dirname, '..');
const argv = process.argv.slice(2);
const flag = (name) => argv.includes(`--${name}`);
const value = (name) => {
  const hit = argv.find((a) => a.startsWith(`--${name}=`));
  return hit ? hit.slice(name.length + 3) : undefined;
};

const LONG = flag('long');
const buildDir = process.env.KOVREN_JS_BUILD_DIR
  ? path.resolve(process.env.KOVREN_JS_BUILD_DIR)
  : path.join(root, 'build-bench');
const only = value('only') ? value('only').split(',') : null;
const repeatsOverride = value('repeats') ? Number(value('repeats')) : null;

const cpuCount = () => (os.availableParallelism ? os.availableParallelism() : os.cpus().length);
const log = (s) => process.stderr.write(`${s}\n`);

// ------------------------------------------------------------------ build

function build() {
  if (flag('no-build')) return;
  log(`bench: building in ${path.relative(root, buildDir) || '.'} ...`);
  const t0 = Date.now();
  const r = spawnSync(process.execPath, [path.join(root, 'scripts', 'build.js'), `--build-dir=${buildDir}`],
    { cwd: root, encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  if (r.status !== 0) {
    process.stderr.write(r.stdout || '');
    process.stderr.write(r.stderr || '');
    log('bench: build failed');
    process.exit(1);
  }
  log(`bench: build done in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
}

// ------------------------------------------------------------------ groups

// `both` jobs run the addon and the baseline in one process with their
// repeats interleaved; the others (their baseline registers its own kernel
// receiver, or they read process-wide peak memory) alternate one process per
// side. Every job runs in `processes` fresh processes; figures are pooled.
const R = (quick, long) => repeatsOverride || (LONG ? long : quick);
const jobs = [
  { id: 'direct', file: 'direct_call.js', args: [], both: true, processes: 3, repeats: R(3, 5) },
  { id: 'info1', tag: 'info', file: 'events.js', args: ['--kind=info', '--subs=1'], both: true, processes: 2, repeats: R(3, 5) },
  { id: 'info4', tag: 'info', file: 'events.js', args: ['--kind=info', '--subs=4'], both: true, processes: 2, repeats: R(3, 5) },
  { id: 'data1', tag: 'data', file: 'events.js', args: ['--kind=data', '--subs=1'], both: true, processes: 2, repeats: R(3, 5) },
  { id: 'data4', tag: 'data', file: 'events.js', args: ['--kind=data', '--subs=4'], both: true, processes: 2, repeats: R(3, 5) },
  { id: 'floor', tag: 'info', file: 'publish_floor.js', args: [], sides: ['baseline'], processes: 1, repeats: R(5, 9) },
  { id: 'async', file: 'tasks_async.js', args: [], processes: 2, repeats: R(3, 5) },
  { id: 'sync', file: 'tasks_sync.js', args: [], both: true, processes: 2, repeats: R(3, 5) },
  // One measurement per process: peak memory is process-wide.
  { id: 'memory', file: 'memory.js', args: [], processes: R(3, 7), repeats: 1 },
];
const processesOf = (job) => (LONG && job.id !== 'memory' ? job.processes * 2 : job.processes);

function spawnGroup(job, side) {
  const args = ['--expose-gc', path.join(__dirname, 'groups', job.file), `--side=${side}`,
    `--repeats=${job.repeats}`, ...job.args];
  if (LONG) args.push('--long');
  const t0 = Date.now();
  const r = spawnSync(process.execPath, args, {
    cwd: root,
    encoding: 'utf8',
    env: { ...process.env, KOVREN_JS_BUILD_DIR: buildDir },
    timeout: (LONG ? 600 : 120) * 1000,
    maxBuffer: 16 * 1024 * 1024,
  });
  const seconds = (Date.now() - t0) / 1000;
  const line = (r.stdout || '').split('\n').reverse().find((l) => l.startsWith('BENCH_RESULT '));
  let sides;
  if (line) {
    const res = JSON.parse(line.slice('BENCH_RESULT '.length));
    sides = res.sides || { [res.side]: res };
    if (res.error && res.sides) for (const s of Object.values(sides)) s.error = s.error || res.error;
  } else {
    const why = r.error ? r.error.message : (r.signal ? `killed by ${r.signal}` : `exit ${r.status}`);
    const tail = String(r.stderr || '').trim().split('\n').slice(-3).join(' | ');
    const error = `${why}${tail ? `: ${tail}` : ''}`;
    sides = side === 'both' ? { addon: { error }, baseline: { error } } : { [side]: { error } };
  }
  const errs = Object.entries(sides).filter(([, v]) => v.error).map(([k, v]) => `${k}: ${v.error.slice(0, 140)}`);
  log(`  ${job.id.padEnd(7)} ${side.padEnd(8)} ${seconds.toFixed(1).padStart(5)} s${errs.length ? `  (${errs.join('; ')})` : ''}`);
  return { sides, seconds };
}

function runJob(job) {
  const merged = {};
  const add = (side, r, seconds) => {
    const m = (merged[side] ||= { side, metrics: {}, notes: [], seconds: 0 });
    m.seconds += seconds;
    if (r.error) m.error = m.error || r.error;
    if (r.notes) m.notes.push(r.notes);
    for (const [k, v] of Object.entries(r.metrics || {})) (m.metrics[k] ||= []).push(...v);
  };
  for (let p = 0; p < processesOf(job); p++) {
    let plan = job.both ? ['both'] : (p % 2 ? ['baseline', 'addon'] : ['addon', 'baseline']);
    if (job.sides) plan = job.sides;
    for (const side of plan) {
      const { sides, seconds } = spawnGroup(job, side);
      for (const [s, r] of Object.entries(sides)) add(s, r, side === 'both' ? seconds / 2 : seconds);
    }
  }
  return merged;
}

// ------------------------------------------------------------------ stats

function stats(values) {
  if (!values || values.length === 0) return null;
  const v = [...values].filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (v.length === 0) return null;
  const q = (p) => {
    const i = (v.length - 1) * p;
    const lo = Math.floor(i);
    const hi = Math.ceil(i);
    return v[lo] + (v[hi] - v[lo]) * (i - lo);
  };
  return { n: v.length, median: q(0.5), min: v[0], max: v[v.length - 1], q1: q(0.25), q3: q(0.75), values };
}

// ------------------------------------------------------------------ rows

// better: which direction is good for the figure itself.
// target kinds: ratio_max / ratio_min (addon/baseline ratio), abs_max (the
// addon's figure itself), vs_row_min (addon figure >= that row's addon figure).
const rows = [
  { id: 'direct', label: '1 DirectCall sync, echo', unit: 'ns/call', better: 'lower',
    addon: ['direct', 'addon', 'ns_per_call'], base: ['direct', 'baseline', 'ns_per_call'],
    baseLabel: 'raw wrapped method', target: { kind: 'ratio_max', value: 1.0 } },
  { id: 'info1_rate', label: '2 info events, 1 subscriber', unit: 'events/s', better: 'higher',
    addon: ['info1', 'addon', 'rate'], base: ['info1', 'baseline', 'rate'],
    baseLabel: 'raw tsfn', target: { kind: 'ratio_min', value: 2.5 } },
  { id: 'info1_producer', label: '2 info producer cost, 1 sub', unit: 'ns/event', better: 'lower',
    addon: ['info1', 'addon', 'producer'], base: ['info1', 'baseline', 'producer'],
    baseLabel: 'raw tsfn', target: { kind: 'abs_max', value: 300 } },
  { id: 'info1_producer_net', label: '2 same, minus library path', unit: 'ns/event', better: 'lower',
    addon: ['info1', 'addon', 'producer'], minus: ['floor', 'baseline', 'info_floor_ns'],
    base: ['info1', 'baseline', 'producer'],
    baseLabel: 'raw tsfn', target: { kind: 'abs_max', value: 300 } },
  { id: 'info_floor', label: '2 library path alone (no-op Plugin_C)', unit: 'ns/event', better: 'lower',
    addon: null, base: ['floor', 'baseline', 'info_floor_ns'],
    baseLabel: 'harness publish', target: null },
  { id: 'info4_rate', label: '3 info events, 4 subscribers', unit: 'deliv/s', better: 'higher',
    addon: ['info4', 'addon', 'rate'], base: ['info4', 'baseline', 'rate'],
    baseLabel: '4 raw tsfns', target: { kind: 'vs_row_min', row: 'info1_rate' } },
  { id: 'info4_producer', label: '3 info producer cost, 4 subs', unit: 'ns/event', better: 'lower',
    addon: ['info4', 'addon', 'producer'], base: ['info4', 'baseline', 'producer'],
    baseLabel: '4 raw tsfns', target: null },
  { id: 'data1_rate', label: '3 data events, 1 subscriber', unit: 'events/s', better: 'higher',
    addon: ['data1', 'addon', 'rate'], base: ['data1', 'baseline', 'rate'],
    baseLabel: 'raw tsfn', target: { kind: 'ratio_min', value: 2.5 } },
  { id: 'data1_producer', label: '3 data producer cost, 1 sub', unit: 'ns/event', better: 'lower',
    addon: ['data1', 'addon', 'producer'], base: ['data1', 'baseline', 'producer'],
    baseLabel: 'raw tsfn', target: { kind: 'abs_max', value: 300 } },
  { id: 'data1_producer_net', label: '3 same, minus library path', unit: 'ns/event', better: 'lower',
    addon: ['data1', 'addon', 'producer'], minus: ['floor', 'baseline', 'data_floor_ns'],
    base: ['data1', 'baseline', 'producer'],
    baseLabel: 'raw tsfn', target: { kind: 'abs_max', value: 300 } },
  { id: 'data_floor', label: '3 library path alone (no-op Plugin_C)', unit: 'ns/event', better: 'lower',
    addon: null, base: ['floor', 'baseline', 'data_floor_ns'],
    baseLabel: 'harness publish', target: null },
  { id: 'data4_rate', label: '3 data events, 4 subscribers', unit: 'deliv/s', better: 'higher',
    addon: ['data4', 'addon', 'rate'], base: ['data4', 'baseline', 'rate'],
    baseLabel: '4 raw tsfns', target: { kind: 'vs_row_min', row: 'data1_rate' } },
  { id: 'data4_producer', label: '3 data producer cost, 4 subs', unit: 'ns/event', better: 'lower',
    addon: ['data4', 'addon', 'producer'], base: ['data4', 'baseline', 'producer'],
    baseLabel: '4 raw tsfns', target: null },
  { id: 'async_rate', label: '4 AssignTask async, in flight', unit: 'tasks/s', better: 'higher',
    addon: ['async', 'addon', 'rate'], base: ['async', 'baseline', 'rate'],
    baseLabel: 'raw tsfn per task', target: { kind: 'ratio_min', value: 1.0 } },
  { id: 'async_latency', label: '4 AssignTask async, one at a time', unit: 'us/task', better: 'lower',
    addon: ['async', 'addon', 'latency_us'], base: ['async', 'baseline', 'latency_us'],
    baseLabel: 'raw tsfn per task', target: null },
  { id: 'async_script', label: '4 AssignTask script-thread wall', unit: 'ns/call', better: 'lower',
    addon: ['async', 'addon', 'script_ns'], base: ['async', 'baseline', 'tsfn_ns'],
    baseLabel: 'tsfn create+release', target: { kind: 'ratio_max', value: 1.25 } },
  { id: 'async_script_cpu', label: '4 AssignTask script-thread CPU', unit: 'ns/call', better: 'lower',
    addon: ['async', 'addon', 'script_cpu_ns'], base: ['async', 'baseline', 'tsfn_ns'],
    baseLabel: 'tsfn create+release', target: { kind: 'ratio_max', value: 1.25 } },
  { id: 'async_own_cpu', label: '4 AssignTask binding own CPU', unit: 'ns/call', better: 'lower',
    addon: ['async', 'addon', 'own_cpu_ns'], base: ['async', 'baseline', 'tsfn_ns'],
    baseLabel: 'tsfn create+release', target: { kind: 'ratio_max', value: 1.25 } },
  { id: 'async_script_raw', label: '4 AssignTask script-thread wall', unit: 'ns/call', better: 'lower',
    addon: ['async', 'addon', 'script_ns'], base: ['async', 'baseline', 'script_ns'],
    baseLabel: 'raw tsfn per task', target: null },
  { id: 'async_script_raw_cpu', label: '4 AssignTask script-thread CPU', unit: 'ns/call', better: 'lower',
    addon: ['async', 'addon', 'script_cpu_ns'], base: ['async', 'baseline', 'script_cpu_ns'],
    baseLabel: 'raw tsfn per task', target: null },
  { id: 'async_kernel', label: '4 kernel AssignTask alone (C++)', unit: 'ns/call', better: 'lower',
    addon: null, base: ['async', 'baseline', 'kernel_ns'],
    baseLabel: 'C++ loop, no binding', target: null },
  { id: 'sync', label: '5 AssignTask sync round trip', unit: 'us/call', better: 'lower',
    addon: ['sync', 'addon', 'us_per_round_trip'], base: ['sync', 'baseline', 'us_per_round_trip'],
    baseLabel: 'C++ mutex+condvar', target: { kind: 'ratio_max', value: 1.1 } },
  { id: 'memory', label: '6 memory per queued info event', unit: 'B/event', better: 'lower',
    addon: ['memory', 'addon', 'bytes_per_event'], base: ['memory', 'baseline', 'bytes_per_event'],
    baseLabel: 'raw tsfn', target: { kind: 'abs_max', value: 96 } },
];

function fmt(x) {
  if (x === null || x === undefined || !Number.isFinite(x)) return 'n/a';
  const a = Math.abs(x);
  if (a >= 1e6) return `${(x / 1e6).toFixed(2)}M`;
  if (a >= 1e4) return `${(x / 1e3).toFixed(1)}k`;
  if (a >= 100) return x.toFixed(0);
  if (a >= 10) return x.toFixed(1);
  return x.toFixed(2);
}

const cell = (s) => (s ? `${fmt(s.median)} [${fmt(s.min)}-${fmt(s.max)}]` : 'n/a');

function evaluate(rowsOut) {
  const byId = Object.fromEntries(rowsOut.map((r) => [r.id, r]));
  for (const r of rowsOut) {
    const t = r.target;
    r.targetText = '';
    r.meets = null;
    if (!t) continue;
    const a = r.addon && r.addon.median;
    if (t.kind === 'ratio_max') {
      r.targetText = `ratio <= ${t.value}`;
      if (r.ratio !== null) r.meets = r.ratio <= t.value;
    } else if (t.kind === 'ratio_min') {
      r.targetText = `ratio >= ${t.value}`;
      if (r.ratio !== null) r.meets = r.ratio >= t.value;
    } else if (t.kind === 'abs_max') {
      r.targetText = `addon <= ${t.value}`;
      if (Number.isFinite(a)) r.meets = a <= t.value;
    } else if (t.kind === 'vs_row_min') {
      const other = byId[t.row] && byId[t.row].addon && byId[t.row].addon.median;
      r.vsRow = Number.isFinite(a) && Number.isFinite(other) ? a / other : null;
      r.targetText = `>= 1 sub (${r.vsRow === null ? 'n/a' : `${r.vsRow.toFixed(2)}x`})`;
      if (r.vsRow !== null) r.meets = r.vsRow >= 1;
    }
  }
}

function printTable(rowsOut) {
  const head = ['row', 'unit', 'addon median [min-max]', 'baseline median [min-max]', 'baseline', 'ratio', 'target', 'met'];
  const body = rowsOut.map((r) => [
    r.label, r.unit, cell(r.addon), cell(r.baseline), r.baseLabel,
    r.ratio === null ? 'n/a' : `${r.ratio.toFixed(2)}x`,
    r.targetText || '-',
    r.meets === null ? '-' : (r.meets ? 'yes' : 'no'),
  ]);
  const widths = head.map((h, i) => Math.max(h.length, ...body.map((b) => b[i].length)));
  const line = (cols) => cols.map((c, i) => (i >= 2 && i <= 3 ? c.padStart(widths[i]) : c.padEnd(widths[i]))).join('  ');
  console.log(line(head));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const b of body) console.log(line(b));
}

// ------------------------------------------------------------------ main

function main() {
  const started = new Date();
  build();
  const baselineFile = path.join(buildDir, 'Release', 'bench_baseline.node');
  if (!fs.existsSync(baselineFile)) {
    log(`bench: ${baselineFile} is missing (is KOVREN_BUILD_BENCH on and are the local library builds used?)`);
    process.exit(1);
  }
  if (!fs.existsSync(path.join(buildDir, 'Release', 'harness.node'))) {
    log('bench: harness.node is missing; the addon side of the event and memory rows will be n/a');
  }
  log(`bench: ${LONG ? 'long' : 'quick'} run, ${cpuCount()} cpus, node ${process.version}`);
  const groups = {};
  for (const job of jobs) {
    if (only && !only.includes(job.id) && !(job.tag && only.includes(job.tag))) continue;
    groups[job.id] = runJob(job);
  }
  const pick = (ref) => {
    if (!ref) return null;
    const [g, side, metric] = ref;
    const s = groups[g] && groups[g][side];
    return s ? stats(s.metrics[metric]) : null;
  };
  // A derived figure: every addon value minus the median of another metric.
  const pickMinus = (ref, minusRef) => {
    const a = pick(ref);
    const m = pick(minusRef);
    return a && m ? stats(a.values.map((v) => v - m.median)) : null;
  };
  const rowsOut = rows
    .filter((r) => groups[r.base[0]] || (r.addon && groups[r.addon[0]]))
    .map((r) => {
      const addon = r.minus ? pickMinus(r.addon, r.minus) : pick(r.addon);
      const baseline = pick(r.base);
      const ratio = addon && baseline && baseline.median !== 0 ? addon.median / baseline.median : null;
      return { ...r, addon, baseline, ratio };
    });
  evaluate(rowsOut);

  console.log('');
  console.log(`kovren-js benchmarks (${LONG ? 'long' : 'quick'}), ${cpuCount()} cpus, node ${process.version}; ` +
    'ratio = addon median / baseline median; higher is better for /s rows, lower for the others');
  printTable(rowsOut);
  const errors = [];
  for (const [id, g] of Object.entries(groups)) {
    for (const side of ['addon', 'baseline']) if (g[side] && g[side].error) errors.push(`${id} ${side}: ${g[side].error}`);
  }
  if (errors.length) {
    console.log('\nmissing figures:');
    for (const e of errors) console.log(`  ${e.slice(0, 300)}`);
  }

  const outDir = path.join(__dirname, 'results');
  fs.mkdirSync(outDir, { recursive: true });
  const stamp = started.toISOString().replace(/[:.]/g, '-');
  const report = {
    started: started.toISOString(),
    mode: LONG ? 'long' : 'quick',
    node: process.version,
    cpus: cpuCount(),
    cpuModel: (os.cpus()[0] || {}).model,
    buildDir,
    rows: rowsOut.map((r) => ({
      id: r.id, label: r.label, unit: r.unit, better: r.better, baseline_kind: r.baseLabel,
      addon: r.addon, baseline: r.baseline, ratio: r.ratio, target: r.targetText || null,
      vs_row: r.vsRow === undefined ? undefined : r.vsRow, meets: r.meets,
    })),
    groups,
  };
  const file = path.join(outDir, `bench-${stamp}.json`);
  fs.writeFileSync(file, `${JSON.stringify(report, null, 2)}\n`);
  fs.writeFileSync(path.join(outDir, 'latest.json'), `${JSON.stringify(report, null, 2)}\n`);
  console.log(`\nfigures written to ${path.relative(root, file)}`);
}

main();

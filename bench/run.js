'use strict';
// The benchmark suite: builds what it needs, runs every group in fresh node
// processes (addon side and raw Node-API baseline side separately), prints
// one table of ratios and writes the same figures as JSON to bench/results/.
//
//   node bench/run.js [--long] [--no-build] [--only=direct,info,data,async,calls,sync,promises,memory,...]
//                     [--repeats=N]
//
// The build folder is $KOVREN_JS_BUILD_DIR, or build-bench/ at the top of the
// repository. Figures are printed, never asserted: the target column says
// what the addon aims for, the last column whether this run met it.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { rows, evaluate, subsGroup, MEMORY, memoryGroup } = require('./lib/rows');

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

// `both` jobs run every side of a group in one process with their repeats
// interleaved; the others (their baseline registers its own kernel or plugin
// receiver, or they read process-wide peak memory) run one process per side
// in turn. Every job runs in `processes` fresh processes (twice as many with
// --long unless `once`); figures are pooled.
const R = (quick, long) => repeatsOverride || (LONG ? long : quick);
const events = (kind, subs, processes) => ({
  id: kind === 'info' ? subsGroup(subs) : `data${subs}`, tag: kind, file: 'events.js',
  args: [`--kind=${kind}`, `--subs=${subs}`], both: true, processes, repeats: R(3, 5),
});
const jobs = [
  { id: 'direct', file: 'direct_call.js', args: [], both: true, processes: 3, repeats: R(3, 5) },
  events('info', 1, 2),
  events('info', 4, 2),
  ...(LONG ? [events('info', 16, 1)] : []),
  { ...events('info', 64, 1), once: true },
  events('data', 1, 2),
  events('data', 4, 2),
  { id: 'libpath', tag: 'info', file: 'publish_floor.js', args: [], sides: ['baseline'], processes: 1, repeats: R(5, 9) },
  { id: 'async', file: 'tasks_async.js', args: [], processes: 1, once: true, repeats: R(2, 2) },
  { id: 'calls', file: 'calls_async.js', args: [], processes: 1, once: true, repeats: R(2, 2) },
  { id: 'sync', file: 'tasks_sync.js', args: [], both: true, processes: 2, repeats: R(3, 5) },
  { id: 'promises', file: 'promises.js', args: [], both: true, processes: 2, repeats: R(3, 5) },
  { id: 'flood', tag: 'info', file: 'events.js', args: ['--flood'], sides: ['addon'], processes: 2, repeats: R(3, 5) },
  { id: 'burst', tag: 'info', file: 'events.js', args: ['--burst'], sides: ['addon'], processes: 1, once: true, repeats: R(3, 5) },
  { id: 'share2', tag: 'info', file: 'events.js', args: ['--share', '--costs=0.001,1'], sides: ['addon'], processes: 1, once: true, repeats: R(3, 5) },
  { id: 'share3', tag: 'info', file: 'events.js', args: ['--share', '--costs=0.001,0.1,1'], sides: ['addon'], processes: 1, once: true, repeats: R(3, 5) },
  // One measurement per process: peak memory is process-wide.
  ...MEMORY.filter((m) => LONG || (m.n === 1e6 && m.bytes === 9)).map((m) => ({
    id: memoryGroup(m), tag: 'memory', file: 'memory.js', args: [`--n=${m.n}`, `--text-bytes=${m.bytes}`],
    sides: ['addon', 'baseline', 'floor'], processes: 3, once: true, repeats: 1,
  })),
];
const processesOf = (job) => (LONG && !job.once ? job.processes * 2 : job.processes);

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
    let plan = job.both ? ['both'] : ['addon', 'baseline'];
    if (job.sides) plan = job.sides;
    if (p % 2) plan = [...plan].reverse();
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
  const present = (ref) => ref && groups[ref[0]];
  const rowsOut = rows()
    .filter((r) => (r.needs ? r.needs.every((g) => groups[g]) : present(r.base) || present(r.addon)))
    .map((r) => {
      const derived = r.derive ? r.derive(pick) : null;
      const addon = derived ? derived.addon : (r.minus ? pickMinus(r.addon, r.minus) : pick(r.addon));
      const baseline = derived ? derived.baseline : pick(r.base);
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
    for (const [side, v] of Object.entries(g)) if (v && v.error) errors.push(`${id} ${side}: ${v.error}`);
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

'use strict';
// Runs seeded model programs, each in a child process of its own with a
// time limit, several at a time, and exits non-zero when any fails.
//
//   node test/model/run.js --seeds N [--first F] [--seed S] [--build-dir D]
//                          [--jobs J] [--sanitize address] [--unfriendly X]
//                          [--quiet]
//
// --seeds N runs seeds F .. F+N-1 (F defaults to a fresh base printed at the
// start); --seed S runs S alone. --build-dir D names the build folder
// (holding Release/addon.node and Release/harness.node; default
// KOVREN_JS_BUILD_DIR or build/). --sanitize address preloads the
// AddressSanitizer runtime and defaults the build folder to build-address/.
// --unfriendly X hands X to the library builds' unfriendly switches. Every
// failing seed is printed with the command that replays it alone.
//
// A program fails when it prints "FAIL ...", exits with another code than its
// own (0, or 7 for a program that ends with process.exit), is ended by a
// signal, passes its time limit, or does not end by itself within a bound
// after printing "WORK DONE".
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { generate } = require('./generate');

const root = path.resolve(__dirname, '..', '..');
// The variable the library builds read their unfriendly switches from.
const UNFRIENDLY_VAR = 'KOVREN_LIBS_UNFRIENDLY';

function parseArgs(argv) {
  const o = { seeds: null, first: null, seed: null, buildDir: null, jobs: null, sanitize: null, unfriendly: null, quiet: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const val = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--seeds') o.seeds = Number(val());
    else if (a === '--first') o.first = Number(val());
    else if (a === '--seed') o.seed = Number(val());
    else if (a === '--build-dir') o.buildDir = val();
    else if (a === '--jobs') o.jobs = Number(val());
    else if (a === '--sanitize') o.sanitize = val();
    else if (a === '--unfriendly') o.unfriendly = val();
    else if (a === '--quiet') o.quiet = true;
    else throw new Error(`unknown option ${a}`);
  }
  if (o.seed === null && !(o.seeds > 0)) throw new Error('give --seeds N or --seed S');
  if (o.sanitize && o.sanitize !== 'address') throw new Error('--sanitize takes "address"');
  return o;
}

function gccRuntime(name) {
  const r = spawnSync('g++', [`-print-file-name=${name}`], { encoding: 'utf8' });
  const p = (r.stdout || '').trim();
  return p && path.isAbsolute(p) && fs.existsSync(p) ? p : null;
}

// A build folder given as .../Release is taken as its parent.
function buildFolder(o) {
  let d = o.buildDir || process.env.KOVREN_JS_BUILD_DIR || path.join(root, o.sanitize ? 'build-address' : 'build');
  d = path.resolve(d);
  if (!fs.existsSync(path.join(d, 'Release', 'harness.node')) && fs.existsSync(path.join(d, 'harness.node'))) {
    d = path.dirname(d);
  }
  return d;
}

function childEnv(o, dir) {
  const env = { ...process.env, KOVREN_JS_BUILD_DIR: dir };
  if (o.sanitize === 'address') {
    const asan = gccRuntime('libasan.so');
    if (!asan) throw new Error('no libasan.so for --sanitize address');
    env.LD_PRELOAD = asan;
    env.ASAN_OPTIONS = env.ASAN_OPTIONS || 'detect_leaks=0:halt_on_error=1:abort_on_error=0:exitcode=65';
    env.UBSAN_OPTIONS = env.UBSAN_OPTIONS || 'print_stacktrace=1:halt_on_error=1';
    env.KOVREN_SANITIZER = 'address';
  }
  const slow = o.sanitize || /address|thread/.test(env.LD_PRELOAD || '');
  env.KOVREN_MODEL_SETTLE_MS = String(slow ? 30000 : 10000);
  if (o.unfriendly !== null) env[UNFRIENDLY_VAR] = o.unfriendly;
  return { env, slow };
}

function replayCommand(o, seed) {
  const parts = ['node test/model/run.js', `--seed ${seed}`];
  if (o.buildDir) parts.push(`--build-dir ${o.buildDir}`);
  if (o.sanitize) parts.push(`--sanitize ${o.sanitize}`);
  if (o.unfriendly !== null) parts.push(`--unfriendly ${o.unfriendly}`);
  return parts.join(' ');
}

// One program; resolves to { seed, ok, why, out, ms }.
function runOne(seed, env, limits) {
  return new Promise((resolve) => {
    const t0 = Date.now();
    const expectCode = generate(seed).slice(-1)[0].how === 'exit' ? 7 : 0;
    const child = spawn(process.execPath, ['--expose-gc', path.join(__dirname, 'program.js'), '--seed', String(seed)], {
      cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let doneAt = null;
    let why = null;
    const kill = (reason) => {
      if (!why) why = reason;
      child.kill('SIGKILL');
    };
    const limit = setTimeout(() => kill(`did not end within ${limits.totalMs / 1000} s`), limits.totalMs);
    let exitTimer = null;
    const onData = (d) => {
      out += d;
      if (doneAt === null && /^WORK DONE$/m.test(out)) {
        doneAt = Date.now();
        exitTimer = setTimeout(() => kill(`still running ${limits.exitMs / 1000} s after its work was done (something keeps it alive)`), limits.exitMs);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (d) => { out += d; });
    child.on('close', (code, signal) => {
      clearTimeout(limit);
      clearTimeout(exitTimer);
      if (!why) {
        if (signal) why = `ended by signal ${signal}`;
        else if (code !== expectCode) why = `exit code ${code}, expected ${expectCode}`;
        else if (/^FAIL /m.test(out)) why = 'the model found a fault';
        else if (expectCode === 0 && doneAt === null) why = 'ended before its work was done';
      }
      resolve({ seed, ok: !why, why, out, ms: Date.now() - t0 });
    });
  });
}

async function main() {
  let o;
  try {
    o = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.log(`run.js: ${e.message}`);
    process.exit(2);
  }
  const dir = buildFolder(o);
  const { env, slow } = childEnv(o, dir);
  const limits = { totalMs: slow ? 180000 : 60000, exitMs: slow ? 15000 : 5000 };
  let seeds;
  if (o.seed !== null) {
    seeds = [o.seed];
  } else {
    const first = o.first !== null ? o.first : (Date.now() % 1000000) * 1000;
    seeds = Array.from({ length: o.seeds }, (_, i) => first + i);
  }
  const cores = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  const jobs = Math.max(1, o.jobs || cores);
  console.log(`model: ${seeds.length} seed(s) from ${seeds[0]}, ${jobs} at a time, build ${dir}` +
    `${o.sanitize ? `, ${o.sanitize} sanitizer` : ''}${o.unfriendly !== null ? `, unfriendly ${o.unfriendly}` : ''}`);
  const t0 = Date.now();
  const failed = [];
  const times = [];
  let next = 0;
  let finished = 0;
  const worker = async () => {
    while (next < seeds.length) {
      const seed = seeds[next++];
      const r = await runOne(seed, env, limits);
      times.push([seed, r.ms]);
      finished++;
      if (!r.ok) {
        failed.push(r);
        console.log(`\nFAILED seed ${seed}: ${r.why}`);
        const lines = r.out.split('\n');
        const fails = lines.filter((l) => /^FAIL /.test(l)).slice(0, 15);
        // Alone: everything. Among many: the FAIL lines, or the head of a
        // sanitizer report, or the last lines.
        const report = [
          ...lines.filter((l) => /ERROR: |SUMMARY: /.test(l)).slice(0, 2),
          ...lines.filter((l) => /^\s+#[0-2] |freed by thread|previously allocated/.test(l)).slice(0, 11),
        ];
        const tail = lines.filter((l) => !/^FAIL /.test(l)).slice(-25);
        const shown = o.seed !== null ? lines.slice(-400) : [...fails, ...(report.length ? report : fails.length ? [] : tail)];
        console.log(shown.map((l) => `  ${l}`).join('\n'));
        console.log(`  replay: ${replayCommand(o, seed)}`);
      } else if (o.seed !== null && !o.quiet) {
        console.log(r.out.split('\n').filter((l) => l.startsWith('FIGURES ')).join('\n'));
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(jobs, seeds.length) }, worker));
  const secs = ((Date.now() - t0) / 1000).toFixed(1);
  const slowest = [...times].sort((a, b) => b[1] - a[1]).slice(0, 3).map(([s, ms]) => `${s} (${(ms / 1000).toFixed(1)} s)`);
  if (seeds.length > 1) console.log(`model: slowest seeds ${slowest.join(', ')}`);
  console.log(`\nmodel: ${finished - failed.length} of ${finished} seed(s) passed in ${secs} s` +
    `${failed.length ? `; failed seeds: ${failed.map((r) => r.seed).join(' ')}` : ''}`);
  process.exit(failed.length ? 1 : 0);
}

main();

'use strict';
// The extra suites of `npm test`, in order:
//   1. sanitizer builds: the script tests, the fuzz and the native tests of
//      the addon's pieces under AddressSanitizer + UBSan, the library-facing
//      script tests and the model test again with every unfriendly library
//      switch on; the concurrency tests, the native tests of the addon's
//      pieces and the stress runs under ThreadSanitizer, with every switch
//      on; a deliberate fault under each, which must be caught;
//   2. stress runs with the normal build: tasks, events, lifetimes,
//      teardown scenarios, memory; the same (less memory) with every switch
//      on; the library-facing script tests with some switches on alone; the
//      model test, plain and with every switch on;
//   3. the argument fuzz with the normal build;
//   4. the leak check (valgrind memcheck) over a small representative run.
// The unfriendly switches (libs/README.md) make the local library builds
// behave as the interface allows and a friendly library does not. Which
// suite runs under which switch and sanitizer is chosen to keep the whole
// run within CI's budget on two cores: `all` at once where a run is costly,
// a few switches alone only for the plain library-facing script tests. Script test files run through test/run_files.js,
// so a file that hangs is killed at its limit and named.
// Each suite runs in child processes with a time limit; its figures are
// printed; the closing line sums up; the exit code is non-zero on any
// failure. The sanitizer variants are built here (build-address,
// build-thread); the normal build is KOVREN_JS_BUILD_DIR or build/.
// KOVREN_STRESS_SCALE scales the stress and fuzz sizes.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.resolve(__dirname, '..');
const node = process.execPath;
const normalDir = path.resolve(process.env.KOVREN_JS_BUILD_DIR || path.join(root, 'build'));
const logRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'kovren-extra-'));
const results = [];
const t0 = Date.now();

function gccRuntime(name) {
  const r = spawnSync('g++', [`-print-file-name=${name}`], { encoding: 'utf8' });
  const p = (r.stdout || '').trim();
  return p && path.isAbsolute(p) && fs.existsSync(p) ? p : null;
}

// Environments of the sanitizer runs; every option is explained in
// test/sanitize/README.md. Reports go to files under `dir`, so a report in
// any process (test files, their children, workers) is found afterwards.
function sanitizerEnv(kind, dir, { logToFiles = true } = {}) {
  if (kind === 'address') {
    return {
      LD_PRELOAD: gccRuntime('libasan.so'),
      ASAN_OPTIONS: ['detect_leaks=0', 'halt_on_error=1', 'abort_on_error=0', 'exitcode=65',
        ...(logToFiles ? [`log_path=${path.join(dir, 'asan')}`] : [])].join(':'),
      UBSAN_OPTIONS: ['print_stacktrace=1', 'halt_on_error=1',
        ...(logToFiles ? [`log_path=${path.join(dir, 'ubsan')}`] : [])].join(':'),
      KOVREN_JS_BUILD_DIR: path.join(root, 'build-address'),
      KOVREN_SANITIZER: 'address',
    };
  }
  // Runs that log to files go on after a report and are judged afterwards
  // (see ownReports): a race confined to node's and V8's own uninstrumented
  // code must not end the process, one that touches ours fails the suite.
  return {
    LD_PRELOAD: gccRuntime('libtsan.so'),
    TSAN_OPTIONS: [...(logToFiles ? ['halt_on_error=0', 'exitcode=0'] : ['halt_on_error=1', 'exitcode=66']),
      'second_deadlock_stack=1', 'report_thread_leaks=0', 'intercept_tls_get_addr=0',
      `suppressions=${path.join(root, 'test', 'sanitize', 'tsan.supp')}`,
      ...(logToFiles ? [`log_path=${path.join(dir, 'tsan')}`] : [])].join(':'),
    KOVREN_JS_BUILD_DIR: path.join(root, 'build-thread'),
    KOVREN_SANITIZER: 'thread',
  };
}

function reportsIn(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).map((f) => path.join(dir, f)).filter((f) => fs.statSync(f).size > 0);
}

// Frames of the project's own modules in a sanitizer report.
const OUR_CODE = /addon\.node|harness\.node|bench_baseline\.node|libkovren_kernel\.so|liblutami_plugin\.so|kovren_js::|kovren::|lutami::/;

// Splits the ThreadSanitizer reports of `files` into those with a frame of
// our code in either stack and those confined to node and V8.
function ownReports(files) {
  const ours = [];
  const foreign = [];
  for (const f of files) {
    const blocks = fs.readFileSync(f, 'utf8').split(/^==================$/m).filter((b) => /WARNING: ThreadSanitizer/.test(b));
    for (const b of blocks) (OUR_CODE.test(b) ? ours : foreign).push(b);
  }
  return { ours, foreign };
}

// One child process. Returns { ok, why, out }.
function child(args, { env = {}, timeoutMin = 10, expectCode = 0, cmd = node } = {}) {
  const r = spawnSync(cmd, args, {
    cwd: root, encoding: 'utf8', env: { ...process.env, ...env },
    timeout: timeoutMin * 60000, killSignal: 'SIGKILL', maxBuffer: 256 * 1024 * 1024,
  });
  const out = `${r.stdout || ''}${r.stderr || ''}`;
  let why = null;
  if (r.error && r.error.code === 'ETIMEDOUT') why = `did not end within ${timeoutMin} min`;
  else if (r.signal) why = `ended by signal ${r.signal}`;
  else if (r.status !== expectCode) why = `exit code ${r.status}, expected ${expectCode}`;
  else if (/^FAIL /m.test(r.stdout || '')) why = 'a check failed';
  return { ok: !why, why, out, status: r.status, signal: r.signal };
}

function printFigures(out) {
  for (const line of out.split('\n')) if (line.startsWith('FIGURES ')) console.log(`  ${line.slice(8)}`);
}

function suite(title, fn) {
  const start = Date.now();
  console.log(`\n--- ${title}`);
  let ok = false;
  let why = '';
  try {
    const r = fn();
    ok = r.ok;
    why = r.why || '';
  } catch (e) {
    why = e.stack;
  }
  const secs = ((Date.now() - start) / 1000).toFixed(1);
  console.log(`--- ${title}: ${ok ? 'passed' : `FAILED (${why})`} in ${secs} s`);
  results.push({ title, ok, secs });
}

// A run under a sanitizer: passes when the child passes and no process left
// a report.
function sanitized(kind, name, args, opts = {}) {
  const dir = path.join(logRoot, name);
  fs.mkdirSync(dir, { recursive: true });
  const r = child(args, { ...opts, env: { ...sanitizerEnv(kind, dir), ...(opts.env || {}) } });
  printFigures(r.out);
  let reports = reportsIn(dir);
  if (kind === 'thread' && reports.length) {
    const { ours, foreign } = ownReports(reports);
    if (foreign.length) {
      const first = (foreign[0].match(/^SUMMARY: .*$/m) || ['?'])[0];
      console.log(`  ${foreign.length} report(s) confined to node/V8 themselves, not ours (first: ${first})`);
    }
    if (ours.length) {
      for (const b of ours.slice(0, 3)) console.log(b.split('\n').slice(0, 60).join('\n'));
      return { ok: false, why: `${ours.length} ThreadSanitizer report(s) in our code, logs in ${dir}` };
    }
    reports = [];
  }
  if (reports.length) {
    for (const f of reports.slice(0, 3)) console.log(fs.readFileSync(f, 'utf8').split('\n').slice(0, 60).join('\n'));
    return { ok: false, why: `${reports.length} sanitizer report file(s) in ${dir}` };
  }
  // The failed checks, the runner's per-file verdicts (a file killed at its
  // limit prints no failed check) and the counts.
  if (!r.ok) {
    console.log(r.out.split('\n')
      .filter((l) => /^(not ok|FAIL|#\s+(fail|pass|FAILED|TIMEOUT|timed out:|failed files:))/.test(l))
      .slice(0, 60).join('\n'));
  }
  return r;
}

function build(kind) {
  const r = spawnSync(node, [path.join(root, 'scripts', 'build.js'), `--sanitize=${kind}`],
    { cwd: root, encoding: 'utf8', timeout: 30 * 60000 });
  if (r.status !== 0) {
    console.log(`${r.stdout}${r.stderr}`.split('\n').slice(-40).join('\n'));
    return { ok: false, why: `build exit ${r.status === null ? r.signal : r.status}` };
  }
  return { ok: true };
}

const runFiles = path.join(root, 'test', 'run_files.js');
const scriptTests = () => fs.readdirSync(path.join(root, 'test', 'js'))
  .filter((f) => f.endsWith('.test.js')).sort().map((f) => path.join('test', 'js', f));
// The script tests that exercise native threads and workers.
const concurrencyTests = () => ['core_dispatch', 'plugin_get_create', 'plugin_lifecycle', 'plugin_subscriptions',
  'plugin_direct_call', 'kernel_lifecycle', 'kernel_report_binding', 'harness']
  .map((n) => path.join('test', 'js', `${n}.test.js`)).filter((f) => fs.existsSync(path.join(root, f)));
// The script tests that reach the libraries (the packaging, loader, typing
// and example checks do not: the switches change nothing for them).
const libraryTests = () => scriptTests().filter((f) => !/\/(pack|loader|types|real_libs|examples)\.test\.js$/.test(f));
// Each file in a child of its own with a time limit (seconds).
const files = (list, limitSec) => [runFiles, `--timeout=${limitSec}`, ...list];

// Alone as well: the switches whose effect `all` partly hides (inline
// reports are never in flight across a replacement, nor on a fresh thread,
// and reuse ids in another order; a disposal that comes later meets more
// tasks still running when inline reports do not end them at once). The
// other switches act the same within `all`.
const SWITCHES = ['nonquiescent', 'report_thread', 'reuse_ids', 'dispose_later', 'reuse_at_entry', 'tasker_until_return'];
const unfriendly = (list) => ({ KOVREN_LIBS_UNFRIENDLY: list });
const ALL = unfriendly('all');
const modelRunner = path.join(root, 'test', 'model', 'run.js');
const haveModel = fs.existsSync(modelRunner);
const model = (seeds, dir, more = []) => [modelRunner, '--seeds', String(seeds), '--build-dir', dir, '--jobs', '2', ...more];

const stress = (file) => path.join(root, 'test', 'stress', file);
const fuzz = path.join(root, 'test', 'fuzz', 'args.js');
const teardownScenarios = [['workers', 0], ['worker-exit', 0], ['main-exit', 7], ['natural', 0], ['worker-only', 0]];

// A deliberate fault under a sanitizer: the child must fail with the
// sanitizer's report on stderr (the report option of the real runs stays
// on: suppressions too, so they cannot be hiding a race in our code).
function faultCaught(kind, fault, pattern) {
  const env = sanitizerEnv(kind, null, { logToFiles: false });
  const script = `require(${JSON.stringify(path.join(root, 'test', 'harness'))}).fault(${JSON.stringify(fault)});`;
  const r = child(['-e', script], { env, timeoutMin: 3, expectCode: -1 });
  const caught = r.status !== 0 && r.status !== null && pattern.test(r.out);
  console.log(`  fault ${fault}: exit ${r.status}${r.signal ? ` signal ${r.signal}` : ''}, report ${pattern.test(r.out) ? 'found' : 'missing'}`);
  return { ok: caught, why: caught ? '' : `the ${kind} sanitizer did not catch ${fault}` };
}

// The native tests of the addon's own pieces, with the schedule points that
// force the gate and route races, in a sanitizer build.
const nativeUnits = (kind) => ['--test-dir', path.join(root, `build-${kind}`, 'test', 'native_addon'),
  '--output-on-failure', '-j', '4'];
const nativeOpts = { cmd: 'ctest', timeoutMin: 10 };

// --- 1. sanitizer builds ------------------------------------------------------
const haveAsan = gccRuntime('libasan.so');
const haveTsan = gccRuntime('libtsan.so');
suite('build: address + undefined sanitizers', () => (haveAsan ? build('address') : { ok: false, why: 'no libasan.so' }));
// The packaging and typing checks build a fresh, uninstrumented addon or run
// the TypeScript compiler: under the sanitizer they only run the compilers
// slower.
const instrumentedTests = () => scriptTests().filter((f) => !/\/(pack|types)\.test\.js$/.test(f));
suite('address: script tests', () => sanitized('address', 'asan-js', files(instrumentedTests(), 300), { timeoutMin: 15 }));
suite('address: script tests, all switches', () => sanitized('address', 'asan-js-all', files(libraryTests(), 300), { timeoutMin: 10, env: ALL }));
suite('address: fuzz', () => sanitized('address', 'asan-fuzz', [fuzz], { timeoutMin: 5 }));
if (haveModel) {
  suite('address: model, all switches', () => sanitized('address', 'asan-model-all',
    model(50, path.join(root, 'build-address')), { timeoutMin: 8, env: ALL }));
}
suite('address: native tests of the addon\'s pieces', () => sanitized('address', 'asan-native', nativeUnits('address'), nativeOpts));
suite('address: a use after free is caught', () => faultCaught('address', 'use-after-free', /AddressSanitizer: heap-use-after-free/));
suite('build: thread sanitizer', () => (haveTsan ? build('thread') : { ok: false, why: 'no libtsan.so' }));
suite('thread: concurrency tests', () => sanitized('thread', 'tsan-js', files(concurrencyTests(), 600), { timeoutMin: 15 }));
suite('thread: concurrency tests, all switches', () => sanitized('thread', 'tsan-js-all',
  files(concurrencyTests().concat(path.join('test', 'js', 'ownership.test.js')), 600), { timeoutMin: 15, env: ALL }));
const tsanAll = { timeoutMin: 5, env: ALL };
suite('thread: stress tasks, all switches', () => sanitized('thread', 'tsan-tasks', [stress('tasks.js')], tsanAll));
suite('thread: stress events, all switches', () => sanitized('thread', 'tsan-events', [stress('events.js')], tsanAll));
suite('thread: stress lifetimes, all switches', () => sanitized('thread', 'tsan-lifetimes', ['--expose-gc', stress('lifetimes.js')], tsanAll));
for (const [s, code] of teardownScenarios) {
  suite(`thread: teardown ${s}, all switches`, () => sanitized('thread', `tsan-teardown-${s}`, [stress('teardown.js'), s], { ...tsanAll, expectCode: code }));
}
suite('thread: native tests of the addon\'s pieces', () => sanitized('thread', 'tsan-native', nativeUnits('thread'), nativeOpts));
suite('thread: a data race is caught', () => faultCaught('thread', 'data-race', /ThreadSanitizer: data race/));

// --- 2. stress runs, normal build --------------------------------------------
const normal = { KOVREN_JS_BUILD_DIR: normalDir };
const plain = (title, args, opts = {}) => suite(title, () => {
  const r = child(args, { timeoutMin: 5, ...opts, env: { ...normal, ...(opts.env || {}) } });
  printFigures(r.out);
  if (!r.ok) console.log(r.out.split('\n').slice(-30).join('\n'));
  return r;
});
plain('stress: tasks', [stress('tasks.js')]);
plain('stress: events', [stress('events.js')]);
plain('stress: lifetimes', ['--expose-gc', stress('lifetimes.js')]);
for (const [s, code] of teardownScenarios) plain(`stress: teardown ${s}`, [stress('teardown.js'), s], { expectCode: code });
plain('stress: memory', ['--expose-gc', stress('memory.js')]);
// A thread per report makes the full size slow for no more coverage.
plain('stress: tasks, all switches', [stress('tasks.js')], { env: { ...ALL, KOVREN_STRESS_SCALE: '0.3' } });
plain('stress: events, all switches', [stress('events.js')], { env: ALL });
plain('stress: lifetimes, all switches', ['--expose-gc', stress('lifetimes.js')], { env: ALL });
for (const [s, code] of teardownScenarios) {
  plain(`stress: teardown ${s}, all switches`, [stress('teardown.js'), s], { expectCode: code, env: ALL });
}
for (const sw of SWITCHES) {
  plain(`script tests, ${sw}`, files(libraryTests(), 180), { timeoutMin: 8, env: unfriendly(sw) });
}
if (haveModel) {
  plain('model', model(150, normalDir), { timeoutMin: 8 });
  plain('model, all switches', model(100, normalDir), { timeoutMin: 8, env: ALL });
  plain('model, dispose_later', model(50, normalDir), { timeoutMin: 8, env: unfriendly('dispose_later') });
}
plain('stress: lifetimes, dispose_later', ['--expose-gc', stress('lifetimes.js')], { env: unfriendly('dispose_later') });

// --- 3. fuzz, normal build ---------------------------------------------------
plain('fuzz: arguments', [fuzz]);

// --- 4. leaks ----------------------------------------------------------------
plain('leaks: valgrind memcheck', [path.join(root, 'test', 'sanitize', 'leaks.js')], { timeoutMin: 12 });

const failed = results.filter((r) => !r.ok);
const total = ((Date.now() - t0) / 1000).toFixed(1);
console.log(`\nextra suites: ${results.length - failed.length} of ${results.length} passed in ${total} s` +
  `${failed.length ? `; failed: ${failed.map((r) => r.title).join(', ')}` : ''}`);
if (!failed.length) fs.rmSync(logRoot, { recursive: true, force: true });
else console.log(`sanitizer logs kept in ${logRoot}`);
process.exit(failed.length ? 1 : 0);

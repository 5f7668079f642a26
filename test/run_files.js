'use strict';
// Runs script test files each in a `node --test` child of its own, a few at
// a time, with a time limit per file: a file still running at its limit is
// killed with its whole process group (workers and children included) and
// named, so a test blocked in native code cannot hang the run. Each file's
// output is printed when it ends; the closing line sums up the tests; the
// exit code is non-zero when a file failed or timed out.
//
//   node test/run_files.js [--timeout=SECONDS] [--jobs=N] [FILE...]
//
// Without files: every test/js/*.test.js. Defaults: KOVREN_TEST_FILE_TIMEOUT
// seconds (300), and as many files at once as node --test would run.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

const root = path.resolve(__dirname, '..');

function option(name, fallback) {
  const hit = process.argv.find((a) => a.startsWith(`--${name}=`));
  return hit ? Number(hit.slice(name.length + 3)) : fallback;
}

const limitSec = option('timeout', Number(process.env.KOVREN_TEST_FILE_TIMEOUT) || 300);
const cores = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
const jobs = Math.max(1, option('jobs', Math.min(8, Math.max(1, cores - 1))));
const named = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const files = named.length ? named : fs.readdirSync(path.join(root, 'test', 'js'))
  .filter((f) => f.endsWith('.test.js')).sort().map((f) => path.join('test', 'js', f));

const running = new Set();
const totals = { pass: 0, fail: 0, skipped: 0 };
const failedFiles = [];
const timedOut = [];

// The counts node --test prints at the end of a file's run.
function count(out, key) {
  const m = out.match(new RegExp(`^[#ℹ] ${key} (\\d+)$`, 'm'));
  return m ? Number(m[1]) : 0;
}

function killGroup(child) {
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch (_) { /* already gone */ }
}

function runFile(file) {
  return new Promise((resolve) => {
    const start = Date.now();
    const child = spawn(process.execPath, ['--test', '--test-reporter=tap', file], {
      cwd: root, detached: true, stdio: ['ignore', 'pipe', 'pipe'],
    });
    running.add(child);
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    let expired = false;
    const timer = setTimeout(() => {
      expired = true;
      killGroup(child);
    }, limitSec * 1000);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      running.delete(child);
      // Whatever the file left behind in its group goes with it.
      killGroup(child);
      const secs = ((Date.now() - start) / 1000).toFixed(1);
      process.stdout.write(out.endsWith('\n') || !out ? out : `${out}\n`);
      totals.pass += count(out, 'pass');
      totals.fail += count(out, 'fail');
      totals.skipped += count(out, 'skipped');
      if (expired) {
        timedOut.push(file);
        console.log(`# TIMEOUT ${file}: still running after ${limitSec} s, killed with its process group`);
      } else if (code !== 0) {
        failedFiles.push(file);
        console.log(`# FAILED ${file}: ${signal ? `signal ${signal}` : `exit code ${code}`} after ${secs} s`);
      } else {
        console.log(`# file ${file}: ok in ${secs} s`);
      }
      resolve();
    });
  });
}

async function main() {
  const queue = files.slice();
  const lanes = Array.from({ length: Math.min(jobs, queue.length) }, async () => {
    while (queue.length) await runFile(queue.shift());
  });
  await Promise.all(lanes);
  const bad = failedFiles.length + timedOut.length;
  if (timedOut.length) console.log(`# timed out: ${timedOut.join(', ')}`);
  if (failedFiles.length) console.log(`# failed files: ${failedFiles.join(', ')}`);
  console.log(`# ${files.length} files, ${bad} failed or timed out`);
  // A timed-out file's unfinished tests count as one failure each file.
  const failed = totals.fail + timedOut.length;
  console.log(`tests: ${totals.pass} passed, ${failed} failed, ${totals.skipped} skipped`);
  process.exit(bad ? 1 : 0);
}

for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    for (const c of running) killGroup(c);
    process.exit(130);
  });
}

main();

'use strict';
// Deadlines for the tests' waits: a wait for something to arrive (a
// callback, a worker's message or exit, a count reaching its value, a child
// process's end) ends with what it waited for, or with an Error naming what
// did not arrive, well within a test file's time limit. The deadlines are
// generous, since they only stop a broken build from hanging: sanitizer
// builds get three times as long, and KOVREN_TEST_WAIT_MS sets the base.
// Once one wait of the process has missed its deadline the file fails
// anyway: later waits get a tenth of theirs, so that a fault that starves
// every test still ends the file, each test naming what it missed, well
// within the file's limit.
const { spawnSync } = require('node:child_process');

const BASE_MS = Number(process.env.KOVREN_TEST_WAIT_MS) || 30000;
const WAIT_MS = process.env.KOVREN_SANITIZER ? 3 * BASE_MS : BASE_MS;

class DeadlineError extends Error {}

let missed = false;
const budget = (ms) => (missed ? Math.max(1, Math.floor(ms / 10)) : ms);

const lateError = (what, ms) => {
  missed = true;
  return new DeadlineError(`did not arrive within ${ms / 1000} s: ${typeof what === 'function' ? what() : what}`);
};

// `promise`, or a rejection naming `what` (a text, or a function giving
// it at the deadline) once `ms` have passed.
function within(promise, what, waitMs = WAIT_MS) {
  const ms = budget(waitMs);
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(lateError(what, ms)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// A promise that `start(resolve, reject)` settles (a callback handed to the
// code under test, an event handler), within the deadline.
function arrival(what, start, ms = WAIT_MS) {
  return within(new Promise(start), what, ms);
}

// A worker's next message; its error, or its exit first, rejects.
function messageOf(worker, what, ms = WAIT_MS) {
  let off = () => {};
  return arrival(what, (resolve, reject) => {
    const onError = (e) => reject(e);
    const onExit = (code) => reject(new Error(`the worker exited (code ${code}) before ${what}`));
    off = () => {
      worker.off('message', resolve);
      worker.off('error', onError);
      worker.off('exit', onExit);
    };
    worker.once('message', resolve);
    worker.once('error', onError);
    worker.once('exit', onExit);
  }, ms).finally(() => off());
}

// A worker's exit code.
function exitOf(worker, what, ms = WAIT_MS) {
  return arrival(what, (resolve) => worker.once('exit', resolve), ms);
}

// Polls `pred` every `everyMs` until it gives a truthy value (returned), or
// fails naming `what`.
async function polled(pred, what, { ms: waitMs = WAIT_MS, everyMs = 1 } = {}) {
  const ms = budget(waitMs);
  const until = Date.now() + ms;
  for (;;) {
    const v = pred();
    if (v) return v;
    if (Date.now() > until) throw lateError(what, ms);
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
}

const tail = (text, lines = 30) => (text || '').split('\n').slice(-lines).join('\n');

// A child process run to its end (spawnSync, `opts` as there), killed at
// the deadline: its result, or a DeadlineError naming `what` with the end
// of what it printed.
function ranToEnd(cmd, args, what, opts = {}, waitMs = WAIT_MS) {
  const ms = budget(waitMs);
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts, timeout: ms, killSignal: 'SIGKILL' });
  if (r.error && r.error.code === 'ETIMEDOUT') {
    throw new DeadlineError(`${lateError(what, ms).message} (killed)\n--- stdout\n${tail(r.stdout)}\n--- stderr\n${tail(r.stderr)}`);
  }
  return r;
}

module.exports = { WAIT_MS, DeadlineError, lateError, within, arrival, messageOf, exitOf, polled, ranToEnd };

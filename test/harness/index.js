'use strict';
// Loads the test harness addon from the same build folder as the addon
// (KOVREN_JS_BUILD_DIR, or build/ at the repository root), with the addon's
// test hooks beside it.
const path = require('path');

const root = path.resolve(__dirname, '..', '..');
const buildDir = process.env.KOVREN_JS_BUILD_DIR
  ? path.resolve(process.env.KOVREN_JS_BUILD_DIR)
  : path.join(root, 'build');

const h = require(path.join(buildDir, 'Release', 'harness.node'));

// The addon's own test hooks (src/kovren_js/test_hooks.h), in the calling
// environment: present once the addon of a build with its tests is loaded.
function hooks() {
  const o = globalThis[Symbol.for('kovren_js.test_hooks')];
  if (!o) throw new Error(`harness: the addon has no test hooks here (not loaded yet, or built without its tests: ${buildDir})`);
  return o;
}
// { here, total }, each { keptTaskers, pendingTasks, pendingCalls, liveTargets,
// heldObjects }.
h.counts = () => hooks().counts();
// { relays }: the event-loop turns the calling environment's channel has
// let pass so far (each turn it ends to let timers, immediates and I/O run).
h.turns = () => hooks().turns();
// The addon's next n hand-ons of a task result throw.
h.failHandOns = (n) => hooks().failHandOns(n);
// The next n reports (task or call) stop right after they took their entry:
// pauseUs microseconds each, or, with 0, until releaseReports().
h.stopReports = (n, pauseUs = 0) => hooks().stopReports(n, pauseUs);
h.heldReports = () => hooks().heldReports();
h.releaseReports = () => hooks().releaseReports();
// The calling environment's teardown records what each of its phases starts
// from under the number returned; teardownRecord(n) reads that record, from
// any environment.
h.recordTeardown = () => hooks().recordTeardown();
h.teardownRecord = (n) => hooks().teardownRecord(n);

module.exports = h;

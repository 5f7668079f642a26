'use strict';
// kovren-js/diagnostics: what the addon holds open for the calling script
// environment (tasks, calls, subscriptions and TestAsync callbacks still
// outstanding, the object each belongs to, and what of it keeps the process
// alive), for finding out why a process does not end. It reads the
// addon's internal hook, which loading the package root installs in every
// environment; nothing here is among the root's exports.
require('../index.js');

const hook = globalThis[Symbol.for('kovren_js.diagnostics')];

// Oldest first: what has waited longest is what to look at.
const byAge = (a, b) => b.ageMs - a.ageMs;

function outstandingWork() {
  if (typeof hook !== 'function') {
    throw new Error('kovren-js/diagnostics: the loaded addon has no diagnostics hook (a build older than this package?)');
  }
  const work = hook();
  work.tasks.sort(byAge);
  work.calls.sort(byAge);
  work.subscriptions.sort(byAge);
  work.testAsync.sort(byAge);
  return work;
}

module.exports = { outstandingWork };

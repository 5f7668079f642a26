// Rethrows an error from a tick of its own, where the runtime reports it as uncaught.
(function throwLater(e) {
  'use strict';
  process.nextTick(function () { throw e; });
})

// Typed use of kovren-js/diagnostics from a CommonJS module by the package's
// own name. Checked with `tsc -p test/types/diagnostics` (never run).
import diagnostics = require('kovren-js/diagnostics');

export function stuck(): number {
  const work: diagnostics.OutstandingWork = diagnostics.outstandingWork();
  return work.tasks.length + work.calls.length + work.subscriptions.length + work.testAsync.length;
}

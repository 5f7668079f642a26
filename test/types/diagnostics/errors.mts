// Uses of kovren-js/diagnostics that must not type-check. Each
// `@ts-expect-error` line must produce an error; one that no longer does
// fails the same `tsc -p test/types/diagnostics` run.
import { outstandingWork } from 'kovren-js/diagnostics';

const work = outstandingWork();
// @ts-expect-error it takes no arguments
outstandingWork(1);
// @ts-expect-error a stream is 'info' or 'data'
const stream: 'events' = work.subscriptions[0]!.stream;
// @ts-expect-error a task's object is a Kernel, never a Create
const create: import('kovren-js').Create = work.tasks[0]!.object!;
// @ts-expect-error other environments are counted, not listed
work.otherEnvironments.tasks.map(() => 0);
// @ts-expect-error a list is not a function
work.calls();
export { stream, create };

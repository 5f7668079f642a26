// Calls of kovren-js/promises that must not type-check. Each
// `@ts-expect-error` line must produce an error; one that no longer does fails
// the same `tsc -p test/types/promises` run.
import { Kernel, Create, Task, TaskResult, GetKernel } from 'kovren-js';
import { assignTask, directCall, subscribeInfo, subscribeData, AbortSignalLike } from 'kovren-js/promises';

declare const kernel: Kernel;
declare const echo: Create;
declare const task: Task;
declare const signal: AbortSignalLike;

export async function wrong(): Promise<void> {
  // @ts-expect-error the task result is a record, not a string
  const text: string = await assignTask(kernel, task);
  // @ts-expect-error the call result is a record, not a string
  const reply: string = await directCall(echo, 1, 2, 'x');
  // @ts-expect-error the call result has no tasker_id
  (await directCall(echo, 1, 2, 'x')).tasker_id;
  // @ts-expect-error a task result has no caller_id
  (await assignTask(kernel, task)).caller_id;
  // @ts-expect-error a GetKernel() handle cannot cancel, so it takes no signal
  await assignTask(GetKernel(), task, { signal });
  // @ts-expect-error the signal is an AbortSignal, not a boolean
  await assignTask(kernel, task, { signal: true });
  // @ts-expect-error directCall needs the text
  await directCall(echo, 1, 2);
  // @ts-expect-error the first two directCall arguments are numbers
  await directCall(echo, '1', 2, 'x');
  // @ts-expect-error a Kernel object is not a plugin handle
  subscribeInfo(kernel);
  // @ts-expect-error only three overflow policies
  subscribeInfo(echo, { overflow: 'block' });
  // @ts-expect-error highWaterMark is a number
  subscribeData(echo, { highWaterMark: '16' });
  for await (const e of subscribeInfo(echo)) {
    // @ts-expect-error info events carry no size
    print(e.size);
  }
  for await (const e of subscribeData(echo)) {
    // @ts-expect-error the data address is a bigint
    const p: number = e.data;
    print(p);
  }
  const r: TaskResult = await assignTask(kernel, task);
  print(text, reply, r);
}

declare function print(...values: unknown[]): void;

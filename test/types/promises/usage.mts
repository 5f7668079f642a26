// Typed use of kovren-js/promises from an ES module, by the package's own
// name (resolved through its "exports"). Checked with
// `tsc -p test/types/promises` (never run): it must compile under --strict.
import { Kernel, Create, GetCreate, GetKernel, Task, TaskResult, CallResult, InfoEvent, DataEvent } from 'kovren-js';
import promises, {
  assignTask, directCall, subscribeInfo, subscribeData,
  AbortSignalLike, AbortOptions, StatusError, DispatchError, SubscribeOptions, EventIterator,
} from 'kovren-js/promises';

declare function print(...values: unknown[]): void;
declare const kernel: Kernel;
declare const task: Task;
declare const signal: AbortSignalLike;

// A signal shaped like the runtime's own AbortSignal fits the option.
declare const runtimeSignal: {
  readonly aborted: boolean;
  readonly reason: any;
  onabort: ((this: unknown, ev: unknown) => any) | null;
  throwIfAborted(): void;
  addEventListener(type: string, listener: (ev: unknown) => void, options?: boolean | { once?: boolean }): void;
  removeEventListener(type: string, listener: (ev: unknown) => void, options?: boolean): void;
};

export async function run(): Promise<void> {
  const result: TaskResult = await assignTask(kernel, task);
  const viaOptions: TaskResult = await assignTask(kernel, task, { signal });
  await assignTask(kernel, task, { signal: runtimeSignal });
  await assignTask(kernel, task, {});
  const viaHandle: TaskResult = await assignTask(GetKernel(), task);
  print(result.result_data, viaOptions.tasker_id, viaHandle.serialize_type);

  const echo = new Create('echo');
  const call: CallResult = await directCall(echo, 1, 2, 'text');
  const attached: CallResult = await directCall(new GetCreate('echo'), 1, 2, 'text', { signal });
  print(call.caller_id, attached.result_data);

  try {
    await assignTask(kernel, task);
  } catch (e) {
    const failed = e as StatusError;
    const code: string = failed.code;
    const returnCode: number = failed.return_code;
    print(code, returnCode, failed.status.return_info, failed.message);
  }
  try {
    await directCall(echo, 1, 2, 'x');
  } catch (e) {
    const failed = e as DispatchError;
    print(failed.code, failed.reply.caller_id);
  }

  const ticker = new Create('ticker');
  const options: SubscribeOptions = { highWaterMark: 16, overflow: 'drop-oldest', signal };
  for await (const event of subscribeInfo(ticker, options)) {
    const e: InfoEvent = event;
    print(e.info);
    break;
  }
  const data: EventIterator<DataEvent> = subscribeData(new GetCreate('ticker'), { overflow: 'error' });
  for await (const event of data) {
    const address: bigint = event.data;
    print(address, event.size, data.dropped);
    break;
  }
  const next: IteratorResult<InfoEvent, undefined> = await subscribeInfo(ticker).next();
  if (!next.done) print(next.value.call);
  await subscribeInfo(ticker).return();

  const none: AbortOptions = {};
  print(none, promises.assignTask === assignTask);
}

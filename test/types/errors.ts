// Calls that must not type-check. Each `@ts-expect-error` line must produce
// an error; one that no longer does fails the same `tsc -p test/types` run.
import {
  Version, GetKernel, GetCreate, Kernel, Create, Task, KernelConfig, TaskResult, Status, CallResult, DispatchReplyText,
} from '../..';

declare const kernel: Kernel;
declare const echo: Create;
declare const attached: GetCreate;
declare const task: Task;
declare const config: KernelConfig;

// @ts-expect-error Version returns a string
const v: number = Version();

// @ts-expect-error the configuration is required
new Kernel();
// @ts-expect-error classes need new
Kernel(config);
// @ts-expect-error every configuration key is required
new Kernel({ work_path: '/', local_cpu_thread: 1, plugins: [] });
// @ts-expect-error work must be a boolean, not a number
new Kernel({ ...config, plugins: [{ work: 1, name: 'echo', version: '1' }] });
// @ts-expect-error numbers are not given as strings
new Kernel({ ...config, local_cpu_thread: '4' });

// @ts-expect-error CancelTask takes a number
kernel.CancelTask('1');
// @ts-expect-error CancelTask takes exactly one argument
kernel.CancelTask();
// @ts-expect-error TestJson takes a string
kernel.TestJson(5);
// @ts-expect-error TestAsync takes a callback
kernel.TestAsync('x');
// @ts-expect-error the TestAsync callback gets numbers first
kernel.TestAsync((a: string) => a);
// @ts-expect-error the seventh and eighth TestAsync arguments are strings
kernel.TestAsync((a: number, b: number, c: number, d: number, e: number, f: number, g: number) => a + g);
// @ts-expect-error CheckConnect answers a boolean
const n: number = kernel.CheckConnect();

// @ts-expect-error every task key is required
kernel.AssignTask({ tasker_id: 0 });
// @ts-expect-error custom_args holds strings only
kernel.AssignTask({ ...task, custom_args: [1] });
// @ts-expect-error a synchronous task may also return a failure status
const r: TaskResult = kernel.AssignTask(task);
// @ts-expect-error an asynchronous task returns a status, not a result
kernel.AssignTask(task, () => {}).serialize_type;
// @ts-expect-error the task callback receives a task result, not a call result
kernel.AssignTask(task, (res: { caller_id: number }) => res);
// @ts-expect-error at most two arguments
kernel.AssignTask(task, () => {}, 1);
// @ts-expect-error the GetKernel handle has AssignTask only
GetKernel().CancelTask(1);
// @ts-expect-error a status has no result data
const s: string = GetKernel().AssignTask(task, () => {}).result_data;

// @ts-expect-error the plugin name is required
new Create();
// @ts-expect-error the plugin name is a string
new Create(1);
// @ts-expect-error the instance name is a string
new GetCreate(1);
// @ts-expect-error DirectCall needs three or four arguments
echo.DirectCall(1, 2);
// @ts-expect-error the first two DirectCall arguments are numbers
echo.DirectCall('1', 2, 'x');
// @ts-expect-error DirectCall numbers are not BigInts
attached.DirectCall(1n, 2, 'x');
// @ts-expect-error the DirectCall callback receives a call result, which has no tasker_id
echo.DirectCall(1, 2, 'x', (res) => res.tasker_id);
// @ts-expect-error DirectCall returns a JSON text, not an object
const code: number = echo.DirectCall(1, 2, 'x', () => {}).return_code;
// @ts-expect-error the asynchronous DirectCall returns the dispatch reply, not the call result
const result: CallResult = echo.DirectCall(1, 2, 'x', () => {});
// @ts-expect-error the synchronous DirectCall answers any text, not a dispatch reply
const notReply: DispatchReplyText = echo.DirectCall(1, 2, 'x');
// @ts-expect-error info events carry no size
echo.SubscribeInfo((e) => e.size);
// @ts-expect-error data events carry no text
attached.SubscribeData((e) => e.info);
// @ts-expect-error the data address is a bigint, not a number
echo.SubscribeData((e) => { const p: number = e.data; return p; });
// @ts-expect-error subscribing needs a function
echo.SubscribeInfo();
// @ts-expect-error unsubscribing takes the subscription number
echo.UnsubscribeInfo('1');
// @ts-expect-error UnsubscribeData returns nothing
const u: number = attached.UnsubscribeData(1);

export { v, n, r, s, code, u, Status };

// Typed use of every export, constructor and method. Checked with
// `tsc -p test/types` (never run): it must compile cleanly under --strict.
import {
  Version, GetKernel, GetCreate, Kernel, Create,
  Status, TaskResult, CallResult, DispatchReply, DispatchReplyText, InfoEvent, DataEvent,
  KernelConfig, Task, KernelHandle, PluginHandle,
  TaskCallback, TestAsyncCallback, CallCallback, InfoSubscriber, DataSubscriber,
} from '../..';
import * as kovren from '../..';

declare function print(...values: unknown[]): void;

const version: string = Version();

const config: KernelConfig = {
  work_path: '/tmp',
  local_cpu_thread: 4,
  network_client: {
    work_thread: 1, data_length: 65536, con_timeout: 500, heart_check: 0,
    debug_infos: 0, max_msg_cache: 1024, max_con_total: 4,
    clients: [{ work: false, address: '127.0.0.1', port: 9000, flag: 0, type: 'tcp' }],
  },
  plugins: [{ work: true, name: 'echo', version: '1.0' }],
};

// Readonly inputs are accepted.
const frozen = Object.freeze({ ...config, plugins: Object.freeze([...config.plugins]) });
const kernel: Kernel = new Kernel(config);
const joined = new kovren.Kernel(frozen);

const started: Status = kernel.StartRemote();
const stopped: Status = joined.StopRemote();
const connected: boolean = kernel.CheckConnect();
const fresh: number = kernel.GetTaskerID();
const probe: number = kernel.Test();
const echoed: string = kernel.TestJson('{"a":1}');

const onTest: TestAsyncCallback = (a, id, c, d, serializeType, zero, info, resultData) => {
  const n: number = a + id + c + d + serializeType + zero;
  const s: string = info + resultData;
  print(n, s);
};
const testText: string = kernel.TestAsync(onTest);
kernel.TestAsync((a: number, b: number) => print(a, b)); // fewer parameters are fine

const task: Task = {
  tasker_id: 0, method_id: 0, plugin_id: '', grain_size: 1, split_size: 1,
  timeout_wait: 5, serialize_type: 0, distribute_type: 0, common_args: 'hello',
  custom_args: [],
};

// Synchronous: a task result or a failure status.
const sync: TaskResult | Status = kernel.AssignTask(task);
if ('serialize_type' in sync) {
  const r: TaskResult = sync;
  const data: string = r.result_data;
  print(r.return_code, r.return_info, r.tasker_id, r.serialize_type, data);
} else {
  const s: Status = sync;
  print(s.return_code, s.return_info, s.tasker_id);
}

// Asynchronous: a status now, the result later.
const onResult: TaskCallback = (result) => {
  const r: TaskResult = result;
  print(r.result_data);
};
const queued: Status = kernel.AssignTask({ ...task, custom_args: ['a', 'b'], split_size: 2 }, onResult);
const cancelled: Status = kernel.CancelTask(queued.tasker_id);
kernel.AssignTask(task, (r) => print(r.tasker_id, r.serialize_type));

const handle: KernelHandle = GetKernel();
const viaHandle: TaskResult | Status = handle.AssignTask(task);
const viaHandleAsync: Status = GetKernel().AssignTask(task, onResult);

// Plugin side.
const echo: Create = new Create('echo');
const answer: string = echo.DirectCall(1, 2, 'text');
const onCall: CallCallback = (result) => {
  const r: CallResult = result;
  print(r.return_code, r.return_info, r.caller_id, r.serialize_type, r.result_data);
};
const replyText: DispatchReplyText = echo.DirectCall(1, 2, 'later', onCall);
const asText: string = replyText;
const reply: DispatchReply = JSON.parse(replyText) as DispatchReply;
const callerId: number = reply.caller_id;
const nothing: null = reply.result_data;

const onInfo: InfoSubscriber = (e) => {
  const ev: InfoEvent = e;
  print(ev.call, ev.func, ev.form, ev.type, ev.info);
};
const onData: DataSubscriber = (e) => {
  const ev: DataEvent = e;
  const address: bigint = ev.data;
  print(ev.call, ev.func, ev.form, ev.type, ev.size, address);
};
const infoSub: number = echo.SubscribeInfo(onInfo);
const dataSub: number = echo.SubscribeData(onData);
echo.UnsubscribeInfo(infoSub);
echo.UnsubscribeData(dataSub);

const attached: GetCreate = new GetCreate('echo');
const answer2: string = attached.DirectCall(3, 4, 'text');
const reply2: string = attached.DirectCall(3, 4, 'later', (r) => print(r.caller_id));
const sub2: number = attached.SubscribeInfo((e) => print(e.info));
attached.UnsubscribeInfo(sub2);
const sub3: number = attached.SubscribeData((e) => print(e.size, e.data));
const unsubscribed: void = attached.UnsubscribeData(sub3);

// Both plugin classes fit the shared interface.
const handles: PluginHandle[] = [echo, attached];
for (const h of handles) h.DirectCall(0, 0, '');

print(version, started, stopped, connected, fresh, probe, echoed, testText, sync,
  cancelled, viaHandle, viaHandleAsync, answer, asText, callerId, nothing, answer2, reply2,
  unsubscribed);

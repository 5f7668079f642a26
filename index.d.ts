// Type declarations for kovren-js: the script API of the kernel library
// (kovren::Kernel) and the plugin library (lutami::Plugin_S).
//
// Numbers passed in are converted to 32-bit signed integers (fractions are
// cut toward zero, NaN and the infinities become 0, values outside the range
// keep their low 32 bits); numbers handed back are plain numbers. Strings are
// UTF-8 both ways and keep embedded zero bytes.
//
// Failures come in one of three forms, fixed per entry point and noted on
// each declaration: a thrown plain `Error` whose message is one of the
// addon's fixed texts, a returned {@link Status} with a negative
// `return_code`, or (DirectCall only) a returned JSON {@link DispatchReply}.
// See docs/api.md for every text.
//
// Promise and `for await` forms of the asynchronous calls, with AbortSignal:
// `kovren-js/promises` (promises/index.d.ts). What the addon holds open (why
// a process keeps running): `kovren-js/diagnostics`
// (diagnostics/index.d.ts).
//
// Loading: `require('kovren-js')` throws an Error with code
// "KOVREN_JS_LOAD_FAILED", naming every path tried, when the built addon or a
// library it links against cannot be loaded. KOVREN_JS_BUILD_DIR names the
// build folder to load from.

// ---------------------------------------------------------------------------
// Result objects

/**
 * Outcome of a call that reports through a status object. Properties are
 * created in this order.
 *
 * Success form: `return_code` 0, a text, the tasker id (0 where no task is
 * involved). Failure form: a negative `return_code`, a text, `tasker_id` 0.
 */
export interface Status {
  /** 0 on success, negative on failure (-1, or the library's own negative code). */
  return_code: number;
  /** One of the addon's fixed texts, or a text supplied by the kernel library. */
  return_info: string;
  /** The task's tasker id on success, 0 otherwise. */
  tasker_id: number;
  /**
   * Only on the "任务参数异常！" statuses of `AssignTask` (codes -2 and -1):
   * the key of the task object the failure is about, as script code would
   * write it: "split_size", "custom_args", "custom_args[2]" (for -1 always
   * "custom_args", whose length does not match `split_size`). Not
   * enumerable, so the status keeps exactly its three keys (in
   * `Object.keys`, `JSON.stringify` and printing); read it by name.
   */
  readonly key_path?: string;
}

/**
 * What `new Kernel(config)` throws when a configuration key is missing or
 * has the wrong type: a plain `Error` whose message is
 * "JS_Kernel 入参提取异常！{reason}", carrying the key it is about.
 */
export interface KernelConfigError extends Error {
  /**
   * The key whose read failed, as script code would write it:
   * "work_path", "network_client.clients[0].port", "plugins[2].name"; an
   * element or object itself when it could not be read as one
   * ("network_client", "network_client.clients[1]").
   */
  key_path: string;
}

/**
 * What `new Create(name)` throws once its argument is a string (every
 * failure but the argument count and type): a plain `Error` with one of the
 * fixed texts, carrying the plugin it refused.
 */
export interface CreateError extends Error {
  /** The `name` given to the constructor, byte for byte. */
  plugin_name: string;
}

/**
 * Result of a finished task: returned by a synchronous
 * {@link Kernel.AssignTask} that completed in time, or passed to the callback
 * of an asynchronous one. Properties are created in this order.
 */
export interface TaskResult {
  /** The code the kernel reported for the task (may be negative). */
  return_code: number;
  /** The text the kernel reported for the task. */
  return_info: string;
  /** The task's tasker id. */
  tasker_id: number;
  /** How `result_data` is serialised, as the kernel library defines it. */
  serialize_type: number;
  /** The result text, never parsed by the addon whatever `serialize_type` says. */
  result_data: string;
}

/**
 * Result of an asynchronous {@link Create.DirectCall}, passed to its callback.
 * Properties are created in this order.
 */
export interface CallResult {
  /** The code the plugin reported for the call (may be negative). */
  return_code: number;
  /** The text the plugin reported for the call. */
  return_info: string;
  /** The caller id that the call's dispatch reply named. */
  caller_id: number;
  /** How `result_data` is serialised, as the plugin library defines it. */
  serialize_type: number;
  /** The result text, never parsed by the addon. */
  result_data: string;
}

/**
 * The JSON text that {@link Create.DirectCall} returns for an argument failure
 * and for every asynchronous call, once parsed with `JSON.parse`. The text is
 * compact, its keys stand in this order, and non-ASCII characters are raw
 * UTF-8.
 *
 * | case | `caller_id` | `return_code` | `return_info` |
 * |---|---|---|---|
 * | wrong argument count | 0 | -1 | "DirectCall 入参数量异常！" |
 * | wrong argument type | 0 | -1 | "DirectCall 入参类型异常！" |
 * | the plugin refused the call (code c < 0) | 0 | c | "DirectCall 异步任务下达异常！" |
 * | dispatched (code c >= 0) | the caller id | c | "DirectCall 异步任务下达完成。" |
 */
export interface DispatchReply {
  caller_id: number;
  result_data: null;
  return_code: number;
  return_info: string;
}

/**
 * The dispatch reply as the text an asynchronous {@link Create.DirectCall}
 * returns (parse it with `JSON.parse` into a {@link DispatchReply}). The call's
 * result is not this text: it is the {@link CallResult} passed to the callback
 * (and what `directCall` of kovren-js/promises resolves with).
 */
export type DispatchReplyText =
  `{"caller_id":${number},"result_data":null,"return_code":${number},"return_info":"${string}"}`;

/**
 * An info event, passed to an info subscriber. A fresh object per event and
 * subscriber; properties are created in this order. The plugin library gives
 * `call`, `func`, `form` and `type` their meaning.
 */
export interface InfoEvent {
  call: number;
  func: number;
  form: number;
  type: number;
  /** The event's text, whole (embedded zero bytes included). */
  info: string;
}

/**
 * A data event, passed to a data subscriber. A fresh object per event and
 * subscriber; properties are created in this order.
 */
export interface DataEvent {
  call: number;
  func: number;
  form: number;
  type: number;
  /** Size of the block in bytes, 0 to 4294967295. */
  size: number;
  /**
   * Address of the block in the plugin's memory, as a signed 64-bit value. The
   * bytes are not copied; how long they stay valid is up to the plugin.
   */
  data: bigint;
}

// ---------------------------------------------------------------------------
// Inputs

/** One remote endpoint of the kernel's network client. Every key is required. */
export interface ClientConfig {
  /** Must be a real boolean (`1` is refused). */
  work: boolean;
  address: string;
  port: number;
  flag: number;
  type: string;
}

/** One plugin the kernel may host. Every key is required. */
export interface PluginConfig {
  /** Must be a real boolean. */
  work: boolean;
  name: string;
  version: string;
}

/** The kernel's network client. Every key is required. */
export interface NetworkClientConfig {
  work_thread: number;
  data_length: number;
  con_timeout: number;
  heart_check: number;
  debug_infos: number;
  max_msg_cache: number;
  max_con_total: number;
  /** Must be a true array; may be empty. */
  clients: readonly ClientConfig[];
}

/**
 * Configuration of `new Kernel(config)`. Read strictly: every key is required,
 * every value must have the type given here (no coercion, no defaults), and
 * keys not listed are ignored. It is read and validated in full even when the
 * process already has a kernel, which is then joined without using it.
 */
export interface KernelConfig {
  work_path: string;
  local_cpu_thread: number;
  network_client: NetworkClientConfig;
  /** Must be a true array; may be empty. */
  plugins: readonly PluginConfig[];
}

/**
 * A task for {@link Kernel.AssignTask}. Every key is required (own or
 * inherited). Only `tasker_id`, `split_size`, `timeout_wait` and the length of
 * `custom_args` mean anything to the addon; the rest goes to the kernel
 * library unchanged.
 */
export interface Task {
  /** 0 or negative: the addon draws a fresh id from the kernel. */
  tasker_id: number;
  method_id: number;
  plugin_id: string;
  grain_size: number;
  /** When 2 or more, `custom_args` must have exactly this many elements (else code -1). */
  split_size: number;
  /** Seconds a synchronous AssignTask waits for the result; 0 or less: no wait. */
  timeout_wait: number;
  serialize_type: number;
  distribute_type: number;
  common_args: string;
  /** A true array of strings (no holes). */
  custom_args: readonly string[];
}

// ---------------------------------------------------------------------------
// Callbacks. Every callback runs on the script thread of the environment that
// registered it, in a later turn of its event loop, with `this` undefined; its
// return value is ignored and an exception it throws is an uncaught exception.

/** Receives the result of an asynchronous task, exactly once. */
export type TaskCallback = (this: void, result: TaskResult) => void;

/**
 * Receives the two test events of {@link Kernel.TestAsync}: six numbers, then
 * two strings. With the next task result the kernel reports
 * (`ReturnTask(a, tasker_id, c, d, serialize_type, ...)`), it is called twice:
 * first with `tasker_id + 1`, then with `tasker_id + 2` as its second number.
 */
export type TestAsyncCallback = (
  this: void,
  a: number,
  taskerIdPlus: number,
  c: number,
  d: number,
  serializeType: number,
  zero: number,
  info: string,
  resultData: string,
) => void;

/** Receives the result of an asynchronous direct call, exactly once. */
export type CallCallback = (this: void, result: CallResult) => void;

/** Receives every info event while its subscription is active. */
export type InfoSubscriber = (this: void, event: InfoEvent) => void;

/** Receives every data event while its subscription is active. */
export type DataSubscriber = (this: void, event: DataEvent) => void;

// ---------------------------------------------------------------------------
// Exports, in the order the module sets them.

/**
 * The build text of the addon, `"V0.3.1-Beta Build 20240925"`. Arguments are
 * ignored.
 */
export function Version(): string;

/** What {@link GetKernel} returns: a plain object with `AssignTask` alone. */
export interface KernelHandle {
  /**
   * {@link Kernel.AssignTask} of the current Kernel object: the one built last,
   * until any Kernel object is garbage-collected. Looked up at call time. With
   * no current Kernel object nothing is thrown and the status
   * `{return_code: -1, return_info: "AssignTask 对象 Kernel 为空！", tasker_id: 0}`
   * is returned. An asynchronous task holds the object it reached only when
   * that object belongs to the calling environment: from a worker it does not
   * keep the main thread's object, and goes with it if that is collected.
   */
  AssignTask(task: Task): TaskResult | Status;
  AssignTask(task: Task, callback: TaskCallback): Status;
}

/**
 * A fresh handle whose `AssignTask` reaches the current Kernel object. The
 * handle holds no Kernel object. Arguments are ignored.
 */
export function GetKernel(): KernelHandle;

/** The five methods that {@link Create} and {@link GetCreate} share. */
export interface PluginHandle {
  /**
   * Synchronous direct call: the plugin's answer, returned unchanged.
   *
   * Argument failures are returned, not thrown, as a JSON {@link DispatchReply}
   * text with `return_code` -1 ("DirectCall 入参数量异常！" for a count other
   * than 3 or 4, "DirectCall 入参类型异常！" when `first` or `second` is not a
   * number or `text` not a string).
   */
  DirectCall(first: number, second: number, text: string): string;
  /**
   * Asynchronous direct call: returns the {@link DispatchReplyText} at once;
   * when dispatched, `callback` later receives the {@link CallResult}.
   * Until then the call keeps the process alive, and the object it was made
   * through from being garbage-collected (no variable has to keep it).
   *
   * @throws Error with the runtime's text when `callback` is not a function
   *   (nothing is dispatched).
   */
  DirectCall(first: number, second: number, text: string, callback: CallCallback): DispatchReplyText;
  /**
   * Subscribes `subscriber` to the plugin's info events. Until the
   * subscription ends it keeps the process alive, and the object it was made
   * through from being garbage-collected.
   * @returns the subscription number: the number of an ended subscription
   *   when one is waiting for reuse (the earliest ended first), else the next
   *   new one (1, 2, 3, ...).
   * @throws Error with the runtime's text when `subscriber` is missing or not
   *   a function (no number is given out).
   */
  SubscribeInfo(subscriber: InfoSubscriber): number;
  /**
   * Ends info subscription `n` (converted to a 32-bit integer). A number that
   * is not active does nothing. Events already queued may still arrive.
   * @throws Error with the runtime's text when `n` is missing or not a number.
   */
  UnsubscribeInfo(n: number): void;
  /** As {@link SubscribeInfo}, for data events; numbered independently. */
  SubscribeData(subscriber: DataSubscriber): number;
  /** As {@link UnsubscribeInfo}, for data subscriptions. */
  UnsubscribeData(n: number): void;
}

/**
 * Attaches to a {@link Create} object registered under `name`, possibly by
 * another script environment (worker thread) of the process. Its methods act
 * on that object: the same pending calls, the same subscription numbers.
 * Results and events of calls made through it are delivered on the thread of
 * the environment that made the call. Its pending calls and subscriptions
 * hold this object, not the Create: when the Create is garbage-collected (or
 * its environment ends) they go with it, the calls' callbacks never called,
 * and every method then throws "JS_GetCreate 实例 {name} 获取失败！".
 */
export class GetCreate implements PluginHandle {
  /**
   * @throws Error "JS_GetCreate 入参数量异常！" unless exactly one argument is
   *   given; the runtime's "A string was expected" when it is not a string;
   *   "JS_GetCreate 实例 {name} 获取失败！" when no Create object is
   *   registered under `name`; "JS_GetCreate 实例 {name} 获取异常！{reason}"
   *   or "JS_GetCreate 实例 {name} 获取异常！未知！" when the lookup fails
   *   otherwise.
   */
  constructor(name: string);
  DirectCall(first: number, second: number, text: string): string;
  DirectCall(first: number, second: number, text: string, callback: CallCallback): DispatchReplyText;
  SubscribeInfo(subscriber: InfoSubscriber): number;
  UnsubscribeInfo(n: number): void;
  SubscribeData(subscriber: DataSubscriber): number;
  UnsubscribeData(n: number): void;
}

/**
 * Joins the process's kernel or creates it from `config`, and becomes the
 * current Kernel object (see {@link GetKernel}). There is no close method: the
 * kernel reference is given back when the object is garbage-collected, which
 * is never while its own asynchronous tasks or TestAsync callback are
 * outstanding.
 */
export class Kernel {
  /**
   * @throws Error "JS_Kernel 入参数量异常！" with no argument;
   *   "JS_Kernel 入参类型异常！" when `config` is neither an object nor a
   *   function; "JS_Kernel 入参提取异常！{reason}" when a key is missing or
   *   has the wrong type ({reason} is the runtime's conversion message; the
   *   Error's `key_path` names the key: {@link KernelConfigError}).
   */
  constructor(config: KernelConfig);
  /**
   * Starts the remote side.
   * @returns `{return_code: 0, return_info: <kernel's text>, tasker_id: 0}` on
   *   success, the same with `return_code` -1 on failure, and
   *   `{return_code: -1, return_info: "对象 Kernel 为空！", tasker_id: 0}` when
   *   this object holds no kernel. Never throws.
   */
  StartRemote(): Status;
  /** Stops the remote side; results as {@link StartRemote}. */
  StopRemote(): Status;
  /**
   * Whether the remote side is connected.
   * @throws Error "CheckConnect 对象 Kernel 为空！" when there is no kernel.
   */
  CheckConnect(): boolean;
  /**
   * A fresh tasker id from the kernel.
   * @throws Error "GetTaskerID 对象 Kernel 为空！" when there is no kernel.
   */
  GetTaskerID(): number;
  /**
   * Asks the kernel to cancel a pending task. The task stays pending until the
   * kernel reports it (with whatever code it chooses).
   * @returns `{return_code: 0, return_info: "任务取消发起完成。", tasker_id}` when
   *   issued; failure statuses (never thrown): "入参数量异常！" (not exactly one
   *   argument), "入参类型异常！" (not a number), "对象 Kernel 为空！",
   *   "任务取消发起失败！任务信息不存在！" (no such pending task), or the kernel's
   *   code with "任务取消发起失败！{kernel's text}".
   */
  CancelTask(tasker_id: number): Status;
  /**
   * Synchronous task: waits on the script thread (blocking the event loop) up
   * to `task.timeout_wait` seconds.
   * @returns the {@link TaskResult} when the result arrives in time (tell it
   *   apart by its `serialize_type` property); otherwise a failure
   *   {@link Status}: "入参数量异常！", "入参类型异常！", "对象 Kernel 为空！",
   *   "任务参数异常！" (code -2 for a missing or mistyped key, -1 when
   *   `split_size` >= 2 and `custom_args` has another length; its hidden
   *   `key_path` names the key, see {@link Status}), the kernel's own
   *   code and text when it refuses the task, or on timeout (the task is then
   *   cancelled and its late result discarded) -1 with
   *   "同步任务处理超时！任务取消发起完成。" or the kernel's cancel code with
   *   "同步任务处理超时！任务取消发起失败！{kernel's text}". Never throws.
   */
  AssignTask(task: Task): TaskResult | Status;
  /**
   * Asynchronous task: returns at once; `callback` later receives the
   * {@link TaskResult}, exactly once. Until then the task keeps the process
   * alive, and this object from being garbage-collected (no variable has to
   * keep it).
   * @returns `{return_code: 0, return_info: "异步任务下达完成。", tasker_id}` when
   *   the kernel accepted the task, else one of the failure statuses of the
   *   synchronous form (a refused task never reaches `callback`).
   * @throws Error with the runtime's text when `callback` is not a function.
   */
  AssignTask(task: Task, callback: TaskCallback): Status;
  /**
   * The kernel's plain probe.
   * @throws Error "Test 对象 Kernel 为空！" when there is no kernel.
   */
  Test(): number;
  /**
   * The kernel's text probe: the kernel's answer to `text`, unparsed.
   * @throws Error "TestJson 入参数量异常！" with no argument,
   *   "TestJson 入参类型异常！" when `text` is not a string,
   *   "TestJson 对象 Kernel 为空！" when there is no kernel.
   */
  TestJson(text: string): string;
  /**
   * The kernel's asynchronous probe: returns the kernel's text, and registers
   * `callback` (unless one registered earlier is still waiting, which then
   * stays the one called) to receive the two test events carried by the next
   * task result the kernel reports. While registered it keeps the process
   * alive, and this object from being garbage-collected.
   * @throws Error "TestAsync 入参数量异常！" with no argument,
   *   "TestAsync 入参类型异常！" when `callback` is not a function,
   *   "TestAsync 对象 Kernel 为空！" when there is no kernel.
   */
  TestAsync(callback: TestAsyncCallback): string;
}

/**
 * Binds the plugin `name` of the plugin service and registers itself under
 * that name, so that {@link GetCreate} can attach to it. One Create object per
 * name at a time; the name is free again once the object is garbage-collected,
 * which is never while its own calls and subscriptions are outstanding.
 */
export class Create implements PluginHandle {
  /**
   * @throws Error "JS_Create 入参数量异常！" unless exactly one argument is
   *   given; "JS_Create 入参类型异常！" when it is not a string;
   *   "JS_Create 实例 {name} 已经存在！" when the name is taken;
   *   "JS_Create 对象 Kernel 为空！" when the process has no kernel;
   *   "JS_Create 插件尚未启用！" when the plugin service is not running;
   *   "JS_Create 插件获取失败！" when there is no plugin of that name;
   *   "JS_Create 实例 {name} 创建异常！{reason}" or
   *   "JS_Create 实例 {name} 创建异常！未知！" when the plugin library fails
   *   during creation. Each of these but the first two carries `name` as
   *   `plugin_name` ({@link CreateError}).
   */
  constructor(name: string);
  DirectCall(first: number, second: number, text: string): string;
  DirectCall(first: number, second: number, text: string, callback: CallCallback): DispatchReplyText;
  SubscribeInfo(subscriber: InfoSubscriber): number;
  UnsubscribeInfo(n: number): void;
  SubscribeData(subscriber: DataSubscriber): number;
  UnsubscribeData(n: number): void;
}

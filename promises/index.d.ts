// Type declarations for kovren-js/promises: promise and async-iteration
// forms of the asynchronous calls of kovren-js, with cancellation by
// AbortSignal. See docs/api.md ("Promises and async iteration").
import type {
  Kernel, KernelHandle, PluginHandle, Task, TaskResult, CallResult, InfoEvent, DataEvent, Status, DispatchReply,
} from '../index.js';

/**
 * What the `signal` option needs of an `AbortSignal` (declared here by shape,
 * so that no DOM or Node typings are required; a real `AbortSignal` fits).
 */
export interface AbortSignalLike {
  readonly aborted: boolean;
  /** What a promise rejects with once the signal has aborted. */
  readonly reason?: unknown;
  addEventListener(type: 'abort', listener: () => void, options?: { once?: boolean }): void;
  removeEventListener(type: 'abort', listener: () => void): void;
}

export interface AbortOptions {
  /**
   * Aborting rejects the promise (or ends the iteration) with
   * `signal.reason`: for a plain `abort()` a DOMException named
   * "AbortError". An already aborted signal starts nothing.
   */
  signal?: AbortSignalLike | undefined;
}

/**
 * The rejection of {@link assignTask} when `AssignTask` returned a failure
 * status (nothing was assigned): `message` is its `return_info`,
 * `return_code` its `return_code`.
 */
export interface StatusError extends Error {
  code: 'KOVREN_JS_REFUSED';
  return_code: number;
  status: Status;
}

/**
 * The rejection of {@link directCall} when `DirectCall` returned a failure
 * reply (an argument failure or a refused dispatch; nothing was dispatched):
 * `message` is its `return_info`, `return_code` its `return_code`.
 */
export interface DispatchError extends Error {
  code: 'KOVREN_JS_REFUSED';
  return_code: number;
  reply: DispatchReply;
}

/**
 * The rejection of {@link assignTask} or {@link directCall} when the task or
 * call ran and its result has a negative `return_code`: `message` is the
 * result's `return_info`, `return_code` its `return_code`, `result` the
 * whole result.
 */
export interface ResultError<R extends TaskResult | CallResult> extends Error {
  code: 'KOVREN_JS_FAILED';
  return_code: number;
  result: R;
}

/**
 * Assigns `task` asynchronously and resolves with its {@link TaskResult} when
 * its `return_code` is not negative.
 *
 * Rejects with a {@link StatusError} when the task is refused, with a
 * {@link ResultError} when it failed in the kernel (a negative `return_code`),
 * with what `AssignTask` throws, and with a `TypeError` (code
 * "ERR_INVALID_ARG_TYPE") for a `kernel` or options it cannot use. With
 * `signal` (one abort listener per signal, however many operations share
 * it): an abort while the task is pending calls
 * `kernel.CancelTask` for it and rejects with `signal.reason`; the kernel's
 * later report (a cancelled task's, or the task's own result when the cancel
 * came too late) is dropped. A result delivered before the abort resolves the
 * promise and the abort changes nothing. The pending task holds `kernel`, so
 * `assignTask(new Kernel(config), task)` settles although nothing else reads
 * the object.
 */
export function assignTask(kernel: Kernel, task: Task, options?: AbortOptions): Promise<TaskResult>;
/** Through a `GetKernel()` handle, which cannot cancel: no `signal`. */
export function assignTask(kernel: KernelHandle, task: Task): Promise<TaskResult>;

/**
 * Makes an asynchronous direct call and resolves with its {@link CallResult}
 * when its `return_code` is not negative.
 *
 * Rejects with a {@link DispatchError} when `DirectCall` returns a failure
 * reply, with a {@link ResultError} when the call failed in the plugin (a
 * negative `return_code`), with what `DirectCall` throws, and with a
 * `TypeError` (code "ERR_INVALID_ARG_TYPE") for a `create` or options it
 * cannot use. An abort rejects with
 * `signal.reason` at once; the addon cannot cancel a call, so the plugin's
 * result is dropped when it arrives (until then the call keeps the process
 * alive, and `create` from being garbage-collected).
 */
export function directCall(
  create: PluginHandle, first: number, second: number, text: string, options?: AbortOptions,
): Promise<CallResult>;

export interface SubscribeOptions extends AbortOptions {
  /**
   * How many events may wait for a busy consumer (default 1024; a positive
   * integer or `Infinity`: another number throws a `RangeError` with code
   * "ERR_OUT_OF_RANGE", a non-number a `TypeError` with code
   * "ERR_INVALID_ARG_TYPE").
   */
  highWaterMark?: number | undefined;
  /**
   * What one more event does when `highWaterMark` events are waiting:
   * "error" (default) ends the subscription and, after the waiting events,
   * rejects `next()` with an Error whose code is "KOVREN_JS_OVERFLOW";
   * "drop-oldest" / "drop-newest" drop an event and count it in `dropped`.
   */
  overflow?: 'error' | 'drop-oldest' | 'drop-newest' | undefined;
}

/**
 * `[Symbol.asyncDispose]()` of an {@link EventIterator}, where the library in
 * use declares the symbol (as `esnext.disposable` does); with an older
 * library the iterator still has it at run time wherever the runtime has the
 * symbol.
 */
export type AsyncDisposeMethod = SymbolConstructor extends { readonly asyncDispose: infer K extends symbol }
  ? { [P in K]: () => Promise<void> }
  : {};

/**
 * The events of one subscription, in the order the plugin reported them. The
 * subscription is made by the call and ended by `return()` (a `break`,
 * `return` or exception in a `for await` body, or the end of an
 * `await using` block: `[Symbol.asyncDispose]()` calls `return()` and
 * rejects as it does), `throw()`, an abort or an overflow under the "error"
 * policy.
 *
 * Every ending answers every waiting `next()`. When unsubscribing throws (a
 * `GetCreate` whose `Create` was collected), that error replaces the reason
 * of the ending and rejects the promise that asked for it: `return()` (so a
 * `for await` left by `break` or `return` throws it; one left by an exception
 * throws that exception), `throw()`, or after an abort or an overflow the
 * `next()` that would have rejected with the reason. It is never uncaught.
 */
export interface EventIterator<T> extends AsyncIterator<T, undefined>, AsyncDisposeMethod {
  /** Events dropped so far under a "drop-oldest" / "drop-newest" policy. */
  readonly dropped: number;
  /**
   * Ends the subscription; the waiting `next()` calls answer done. Rejects
   * with the error when unsubscribing throws.
   */
  return(): Promise<IteratorReturnResult<undefined>>;
  /**
   * Ends the subscription and rejects with `error` (with the unsubscribe
   * error instead, when unsubscribing throws).
   */
  throw(error?: unknown): Promise<IteratorResult<T, undefined>>;
  // What AsyncIterableIterator<T, undefined> would add; it takes a return
  // type only from TypeScript 5.6 on, and these typings hold from 5.0.
  [Symbol.asyncIterator](): EventIterator<T>;
}

/**
 * Subscribes to the info events of `create` (a Create or GetCreate object).
 * Throws a `TypeError` (code "ERR_INVALID_ARG_TYPE") for anything else, and
 * the errors that {@link SubscribeOptions} names for options it cannot use.
 */
export function subscribeInfo(create: PluginHandle, options?: SubscribeOptions): EventIterator<InfoEvent>;

/** Subscribes to the data events of `create` (a Create or GetCreate object). */
export function subscribeData(create: PluginHandle, options?: SubscribeOptions): EventIterator<DataEvent>;

// Type declarations for kovren-js/diagnostics: what the addon holds open for
// the calling script environment, and what of it keeps the process alive.
// See docs/api.md ("Why is my process still running?").
import type { Kernel, Create, GetCreate } from '../index.js';

/** What every entry says of itself. */
export interface OutstandingEntry {
  /**
   * Milliseconds since the work was asked for (the subscription made), to
   * the few milliseconds of the system's coarse monotonic clock.
   */
  ageMs: number;
  /**
   * The object the work was asked for through, when it lives in the calling
   * environment; `null` for a task assigned through `GetKernel()` to a
   * Kernel object of another environment (or one already collected).
   */
  object: Kernel | Create | GetCreate | null;
  /**
   * The work holds `object`: it is not garbage-collected before the work is
   * done, whether or not any variable still refers to it.
   */
  holdsObject: boolean;
  /**
   * The work keeps the calling environment's event loop running (for the
   * main thread the process, for a worker the worker) until it is done.
   */
  keepsProcessAlive: boolean;
}

/**
 * A task assigned in the calling environment, accepted by the kernel and
 * not reported yet: an asynchronous one waiting for its result, or a
 * synchronous one whose wait timed out (it keeps nothing alive, the kernel
 * still owes its report).
 */
export interface OutstandingTask extends OutstandingEntry {
  taskerId: number;
  object: Kernel | null;
}

/** An asynchronous `DirectCall` made in the calling environment, not answered yet. */
export interface OutstandingCall extends OutstandingEntry {
  callerId: number;
  /** The plugin called: the name of its `Create`. */
  plugin: string;
  object: Create | GetCreate;
}

/** A subscription made in the calling environment and not ended. */
export interface OutstandingSubscription extends OutstandingEntry {
  plugin: string;
  stream: 'info' | 'data';
  /** The number `SubscribeInfo` or `SubscribeData` returned. */
  number: number;
  /** Events waiting for the calling thread, delivered once it returns to its event loop. */
  queuedEvents: number;
  object: Create | GetCreate;
}

/** A `TestAsync` callback registered on a Kernel object of the calling environment and not fed yet. */
export interface OutstandingTestAsync extends OutstandingEntry {
  object: Kernel | null;
}

export interface OutstandingWork {
  /**
   * The addon keeps the calling environment's event loop running: true
   * exactly while some entry below has `keepsProcessAlive`, or
   * `queuedDeliveries` is above 0.
   */
  keepsProcessAlive: boolean;
  /** Each list oldest first. */
  tasks: OutstandingTask[];
  calls: OutstandingCall[];
  subscriptions: OutstandingSubscription[];
  testAsync: OutstandingTestAsync[];
  /**
   * Results and events already handed to the calling thread but not
   * delivered yet (each also keeps the loop running until it is): they
   * arrive once the calling code returns to the event loop.
   */
  queuedDeliveries: number;
  /**
   * What the other environments of the process (the main thread, workers)
   * have outstanding, counted only: their objects cannot be handed across.
   * Ask in that environment for its entries.
   */
  otherEnvironments: { tasks: number; calls: number; subscriptions: number; testAsync: number };
}

/**
 * What the addon holds open for the calling environment now. Walks the
 * addon's tables when called (costs nothing before); nothing is changed.
 */
export function outstandingWork(): OutstandingWork;

'use strict';
// subscribeInfo / subscribeData: a plugin's info or data events as an async
// iterator. The subscription is made at the call and ended when the
// iteration ends: return() (a `break`, a `return` or an exception in a
// `for await` body, or the end of an `await using` block, whose
// Symbol.asyncDispose calls it), throw(), an abort of the signal, or a full
// buffer under the "error" policy.
//
// Events arrive on the script thread whether or not the consumer is waiting
// (the plugin's thread never waits for script code), so those that arrive
// while it is busy are buffered, up to `highWaterMark`; `overflow` says what
// happens to one more: "error" ends the iteration (the buffered events are
// still yielded, then next() rejects), "drop-oldest" / "drop-newest" drop one
// event and count it in `dropped`.
//
// Each event comes in a callback scope of its own. Were every one handed to
// a waiting `for await` at once, the runtime would resume the loop from its
// microtask queue after each of them, and that entry into the queue was
// about half of what a loop cost per event over a callback. So a
// waiting next() gets the first event of a turn of the event loop at once,
// and the events after it in the same turn are gathered and handed over
// together at the end of the turn (an immediate), or as soon as
// highWaterMark of them are gathered; the loop then takes them one after
// another in a single run of the queue.
//
// Unsubscribing can throw (a GetCreate whose Create was collected, a library
// fault). Ending never lets that escape: an abort listener or an event
// delivery has nobody to throw to, and the waiting next() calls must still be
// answered. The failure takes the place of the reason the iteration ended
// with and is carried by the promise of whoever asked for the end: return(),
// throw() and Symbol.asyncDispose reject with it; after an abort or an
// overflow the next() that would have rejected with the reason rejects with
// it.
const { readOptions, readSignal } = require('./options');
const { watch, unwatch, reasonOf } = require('./abort');
const { invalidArgType, invalidArgValue, outOfRange } = require('./arg_errors');
const { Fifo } = require('./fifo');
const { setImmediate } = require('node:timers');

const DEFAULT_HIGH_WATER_MARK = 1024;
const POLICIES = ['error', 'drop-oldest', 'drop-newest'];

// The handle's methods of each kind of event.
const METHODS = {
  Info: { subscribe: 'SubscribeInfo', unsubscribe: 'UnsubscribeInfo', where: 'subscribeInfo' },
  Data: { subscribe: 'SubscribeData', unsubscribe: 'UnsubscribeData', where: 'subscribeData' },
};

// highWaterMark as events.on checks it, with Infinity allowed besides.
function readLimits(options) {
  const highWaterMark = options.highWaterMark ?? DEFAULT_HIGH_WATER_MARK;
  const overflow = options.overflow ?? 'error';
  if (typeof highWaterMark !== 'number') {
    throw invalidArgType('options.highWaterMark', 'of type number', highWaterMark);
  }
  if (highWaterMark !== Infinity) {
    if (!Number.isInteger(highWaterMark)) throw outOfRange('options.highWaterMark', 'an integer or Infinity', highWaterMark);
    if (highWaterMark < 1) throw outOfRange('options.highWaterMark', '>= 1', highWaterMark);
  }
  if (!POLICIES.includes(overflow)) {
    throw invalidArgValue('options.overflow', overflow, `must be one of: ${POLICIES.map((p) => `'${p}'`).join(', ')}`);
  }
  return { highWaterMark, overflow };
}

function overflowError(where, highWaterMark) {
  const e = new Error(`${where}: more than ${highWaterMark} events waited for the consumer`);
  e.code = 'KOVREN_JS_OVERFLOW';
  return e;
}

const done = () => ({ value: undefined, done: true });

// One subscription and the iteration over it. Invariant: events wait in the
// buffer while a next() is waiting only in a turn that already handed one
// over (#gathering), until the turn's end hands them over.
class EventIterator {
  #methods;
  #highWaterMark;
  #overflow;
  #buffer = new Fifo();
  // The first unanswered next() in two fields (a `for await` never has more
  // than one), the later ones as { resolve, reject } in order.
  #waitResolve = null;
  #waitReject = null;
  #moreWaiting = new Fifo();
  #ended = false;
  #failure = null; // { error } to reject the next unanswered next() with, once
  #dropped = 0;
  #source = null; // the Create or GetCreate object while subscribed
  #number = 0;
  #watch = null;
  #op = null; // what the signal's watch aborts
  #gathering = false; // this turn handed an event over; the end of the turn is scheduled
  #endTurn = () => {
    this.#gathering = false;
    this.#handOver();
  };

  constructor(methods, create, signal, { highWaterMark, overflow }) {
    this.#methods = methods;
    this.#highWaterMark = highWaterMark;
    this.#overflow = overflow;
    if (signal !== undefined && signal.aborted) {
      // Nothing is subscribed; the first next() rejects with the reason.
      this.#ended = true;
      this.#failure = { error: reasonOf(signal) };
      return;
    }
    this.#number = create[methods.subscribe]((event) => {
      // The common case first: a waiting next() (none waits once ended).
      const resolve = this.#waitResolve;
      if (resolve === null) {
        this.#keep(event);
      } else if (this.#gathering) {
        this.#buffer.push(event);
        if (this.#buffer.length >= this.#highWaterMark) this.#handOver();
      } else {
        this.#gathering = true;
        setImmediate(this.#endTurn);
        this.#shiftWaiter();
        resolve({ value: event, done: false });
      }
    });
    this.#source = create;
    if (signal === undefined) return;
    if (signal.aborted) {
      // Aborted by script code that subscribing ran (a stand-in handle).
      this.#end(reasonOf(signal), false);
      return;
    }
    this.#op = { abort: (reason) => this.#end(reason, false) };
    this.#watch = watch(signal, this.#op);
  }

  next() {
    // Gathered events belong to the next() calls already waiting.
    if (this.#buffer.length > 0 && this.#waitResolve === null) {
      return Promise.resolve({ value: this.#buffer.shift(), done: false });
    }
    if (this.#ended) {
      const f = this.#failure;
      if (f === null) return Promise.resolve(done());
      this.#failure = null;
      return Promise.reject(f.error);
    }
    return this.#wait();
  }

  // A promise for the next event to come. Apart from next(): a function
  // holding a closure over `this` makes a context on every call, taken or
  // not, and next() runs once per event.
  #wait() {
    return new Promise((resolve, reject) => {
      if (this.#waitResolve === null) {
        this.#waitResolve = resolve;
        this.#waitReject = reject;
      } else {
        this.#moreWaiting.push({ resolve, reject });
      }
    });
  }

  // The waiting next() calls answer done; a failure to unsubscribe is this
  // promise's (a `for await` left by `break` or `return` throws it there).
  return() {
    const refused = this.#end(undefined, false);
    return refused ? Promise.reject(refused.error) : Promise.resolve(done());
  }

  throw(error) {
    const refused = this.#end(undefined, false);
    return Promise.reject(refused ? refused.error : error);
  }

  [Symbol.asyncIterator]() {
    return this;
  }

  get dropped() {
    return this.#dropped;
  }

  // Answers the waiting next() calls with the buffered events, in order.
  #handOver() {
    const buffer = this.#buffer;
    while (this.#waitResolve !== null && buffer.length > 0) {
      const resolve = this.#waitResolve;
      this.#shiftWaiter();
      resolve({ value: buffer.shift(), done: false });
    }
  }

  // The first waiting next() has been answered: the next one moves up.
  #shiftWaiter() {
    if (this.#moreWaiting.length === 0) {
      this.#waitResolve = null;
      this.#waitReject = null;
      return;
    }
    const w = this.#moreWaiting.shift();
    this.#waitResolve = w.resolve;
    this.#waitReject = w.reject;
  }

  // An event that no next() waits for.
  #keep(event) {
    // Events queued before the unsubscription may still arrive.
    if (this.#ended) return;
    if (this.#buffer.length < this.#highWaterMark) {
      this.#buffer.push(event);
    } else if (this.#overflow === 'drop-newest') {
      this.#dropped += 1;
    } else if (this.#overflow === 'drop-oldest') {
      this.#buffer.shift();
      this.#buffer.push(event);
      this.#dropped += 1;
    } else {
      this.#end(overflowError(this.#methods.where, this.#highWaterMark), true);
    }
  }

  // Unsubscribes at once and answers the waiting next() calls; `keep` leaves
  // the buffered events to be yielded. `error`, when given, is what the next
  // unanswered next() rejects with. Returns { error } when unsubscribing
  // threw (that error has then replaced `error`), else null; never throws.
  #end(error, keep) {
    if (this.#ended) return null;
    this.#ended = true;
    if (!keep) this.#buffer.clear();
    if (this.#watch !== null) {
      unwatch(this.#watch, this.#op);
      this.#watch = null;
    }
    const source = this.#source;
    this.#source = null;
    let refused = null;
    if (source !== null) {
      try {
        source[this.#methods.unsubscribe](this.#number);
      } catch (e) {
        refused = { error: e };
      }
    }
    if (error !== undefined) this.#failure = refused || { error };
    this.#handOver();
    while (this.#waitResolve !== null) {
      const resolve = this.#waitResolve;
      const reject = this.#waitReject;
      this.#shiftWaiter();
      const f = this.#failure;
      if (f === null) {
        resolve(done());
      } else {
        this.#failure = null;
        reject(f.error);
      }
    }
    return refused;
  }
}

// `await using it = subscribeInfo(…)` ends the subscription with the block,
// as return() does; where the runtime has the symbol.
if (typeof Symbol.asyncDispose === 'symbol') {
  Object.defineProperty(EventIterator.prototype, Symbol.asyncDispose, {
    value: function asyncDispose() {
      return this.return().then(() => undefined);
    },
    writable: true,
    configurable: true,
  });
}

function subscribe(methods, create, options) {
  if (create === null || typeof create !== 'object' || typeof create[methods.subscribe] !== 'function' ||
      typeof create[methods.unsubscribe] !== 'function') {
    throw invalidArgType('create', 'a Create or GetCreate object', create);
  }
  const opts = readOptions(options);
  const signal = readSignal(opts);
  return new EventIterator(methods, create, signal, readLimits(opts));
}

const subscribeInfo = (create, options) => subscribe(METHODS.Info, create, options);
const subscribeData = (create, options) => subscribe(METHODS.Data, create, options);

module.exports = { subscribeInfo, subscribeData };

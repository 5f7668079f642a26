'use strict';
// subscribeInfo / subscribeData: a plugin's info or data events as an async
// iterator. The subscription is made at the call and ended when the
// iteration ends: return() (a `break`, a `return` or an exception in a
// `for await` body), throw(), an abort of the signal, or a full buffer under
// the "error" policy.
//
// Events arrive on the script thread whether or not the consumer is waiting
// (the plugin's thread never waits for script code), so those that arrive
// while it is busy are buffered, up to `highWaterMark`; `overflow` says what
// happens to one more: "error" ends the iteration (the buffered events are
// still yielded, then next() rejects), "drop-oldest" / "drop-newest" drop one
// event and count it in `dropped`.
//
// Unsubscribing can throw (a GetCreate whose Create was collected, a library
// fault). Ending never lets that escape: an abort listener or an event
// delivery has nobody to throw to, and the waiting next() calls must still be
// answered. The failure takes the place of the reason the iteration ended
// with and is carried by the promise of whoever asked for the end: return()
// and throw() reject with it; after an abort or an overflow the next()
// that would have rejected with the reason rejects with it.
const { readOptions, readSignal, watch, noop } = require('./abort');
const { Fifo } = require('./fifo');

const DEFAULT_HIGH_WATER_MARK = 1024;
const POLICIES = ['error', 'drop-oldest', 'drop-newest'];

function invalidValue(message) {
  const e = new TypeError(message);
  e.code = 'ERR_INVALID_ARG_VALUE';
  return e;
}

function readLimits(options, where) {
  const { highWaterMark = DEFAULT_HIGH_WATER_MARK, overflow = 'error' } = options;
  if (!(Number.isInteger(highWaterMark) && highWaterMark >= 1) && highWaterMark !== Infinity) {
    throw invalidValue(`${where}: options.highWaterMark must be a positive integer or Infinity`);
  }
  if (!POLICIES.includes(overflow)) {
    throw invalidValue(`${where}: options.overflow must be one of ${POLICIES.map((p) => `"${p}"`).join(', ')}`);
  }
  return { highWaterMark, overflow };
}

function overflowError(where, highWaterMark) {
  const e = new Error(`${where}: more than ${highWaterMark} events waited for the consumer`);
  e.code = 'KOVREN_JS_OVERFLOW';
  return e;
}

// kind: "Info" or "Data", naming the Subscribe/Unsubscribe pair of `create`.
function subscribe(kind, create, options) {
  const where = `subscribe${kind}`;
  const opts = readOptions(options, where);
  const signal = readSignal(opts, where);
  const { highWaterMark, overflow } = readLimits(opts, where);

  const buffer = new Fifo();
  const waiters = new Fifo(); // { resolve, reject } of next() calls not answered yet
  let ended = false;
  let failure = null; // { error } to reject the next unanswered next() with, once
  let dropped = 0;
  let source = null; // the Create or GetCreate object while subscribed
  let number = 0;
  let unwatch = noop;

  // Answers waiting next() calls from the buffer, then with the end.
  const answer = () => {
    while (waiters.length > 0 && (buffer.length > 0 || ended)) {
      const w = waiters.shift();
      if (buffer.length > 0) {
        w.resolve({ value: buffer.shift(), done: false });
      } else if (failure !== null) {
        const { error } = failure;
        failure = null;
        w.reject(error);
      } else {
        w.resolve({ value: undefined, done: true });
      }
    }
  };

  // Unsubscribes at once and answers the waiting next() calls; `keep` leaves
  // the buffered events to be yielded. `error`, when given, is what the next
  // unanswered next() rejects with. Returns { error } when unsubscribing
  // threw (that error has then replaced `error`), else null; never throws.
  const end = (error, keep) => {
    if (ended) return null;
    ended = true;
    if (!keep) buffer.clear();
    const s = source;
    source = null;
    unwatch();
    unwatch = noop;
    let refused = null;
    if (s !== null) {
      try {
        s[`Unsubscribe${kind}`](number);
      } catch (e) {
        refused = { error: e };
      }
    }
    if (error !== undefined) failure = refused || { error };
    answer();
    return refused;
  };

  const deliver = (event) => {
    // Events queued before the unsubscription may still arrive.
    if (ended) return;
    if (waiters.length > 0) {
      waiters.shift().resolve({ value: event, done: false });
      return;
    }
    if (buffer.length < highWaterMark) {
      buffer.push(event);
    } else if (overflow === 'drop-newest') {
      dropped += 1;
    } else if (overflow === 'drop-oldest') {
      buffer.shift();
      buffer.push(event);
      dropped += 1;
    } else {
      end(overflowError(where, highWaterMark), true);
    }
  };

  const iterator = {
    next() {
      return new Promise((resolve, reject) => {
        waiters.push({ resolve, reject });
        answer();
      });
    },
    // The waiting next() calls answer done; a failure to unsubscribe is this
    // promise's (a `for await` left by `break` or `return` throws it there).
    return() {
      const refused = end(undefined, false);
      return refused ? Promise.reject(refused.error) : Promise.resolve({ value: undefined, done: true });
    },
    throw(error) {
      const refused = end(undefined, false);
      return Promise.reject(refused ? refused.error : error);
    },
    [Symbol.asyncIterator]() {
      return this;
    },
    get dropped() {
      return dropped;
    },
  };

  if (signal !== undefined && signal.aborted) {
    // Nothing is subscribed; the first next() rejects with the reason.
    ended = true;
    failure = { error: signal.reason };
    return iterator;
  }
  number = create[`Subscribe${kind}`](deliver);
  source = create;
  if (signal !== undefined) unwatch = watch(signal, () => end(signal.reason, false));
  return iterator;
}

const subscribeInfo = (create, options) => subscribe('Info', create, options);
const subscribeData = (create, options) => subscribe('Data', create, options);

module.exports = { subscribeInfo, subscribeData };

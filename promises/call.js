'use strict';
// directCall: an asynchronous DirectCall as a promise of the call result.
// The addon cannot cancel a call, so an abort only rejects; the plugin's late
// result is dropped when it arrives.
//
// As for tasks, the promise fulfils with a result whose return_code is not
// negative; a refused dispatch (a failure reply) or a failed call (a negative
// return_code in its result) rejects, with the reply or result attached.
const { readOptions, readSignal } = require('./options');
const { reasonOf } = require('./abort');
const { Signalled } = require('./signalled');
const { refused, settle } = require('./failure');
const { invalidArgType } = require('./arg_errors');

// The dispatch reply is compact JSON with sorted keys, so a failure (a
// negative code) always contains this text; a reply without it is accepted
// without being parsed.
const NEGATIVE = '"return_code":-';

function refusal(reply) {
  if (reply.indexOf(NEGATIVE) === -1) return null;
  const parsed = JSON.parse(reply);
  return parsed.return_code < 0 ? refused(parsed, 'reply') : null;
}

// A call with a signal, from its dispatch until its result or its abort.
class AbortableCall extends Signalled {
  constructor(create, first, second, text, signal, resolve, reject) {
    super(resolve, reject);
    const failure = refusal(create.DirectCall(first, second, text, (result) => this.deliver(result)));
    // The addon calls back in a later turn; a stand-in may have done so inside.
    if (!this.pending) return;
    if (failure !== null) {
      // Argument failures and refused dispatches.
      this.refuse(failure);
      return;
    }
    // The same guard as for tasks, should the call have run script code.
    this.join(signal);
  }

  abort(reason) {
    if (!this.pending) return;
    this.pending = false;
    this.reject(reason);
  }
}

const isCallTarget = (c) => c !== null && typeof c === 'object' && typeof c.DirectCall === 'function';

function directCall(create, first, second, text, options) {
  if (!isCallTarget(create)) {
    return Promise.reject(invalidArgType('create', 'a Create or GetCreate object', create));
  }
  let signal;
  try {
    signal = options === undefined ? undefined : readSignal(readOptions(options));
  } catch (e) {
    return Promise.reject(e);
  }
  if (signal === undefined) {
    return new Promise((resolve, reject) => {
      const failure = refusal(create.DirectCall(first, second, text, (result) => settle(result, resolve, reject)));
      if (failure !== null) reject(failure);
    });
  }
  if (signal.aborted) return Promise.reject(reasonOf(signal));
  return new Promise((resolve, reject) => {
    new AbortableCall(create, first, second, text, signal, resolve, reject); // eslint-disable-line no-new
  });
}

module.exports = { directCall };

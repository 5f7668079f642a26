'use strict';
// Reading the options object and its `signal`, checked as Node checks them
// (validateObject, validateAbortSignal): the same errors for the same
// mistakes.
//
// The signal is checked by shape rather than `instanceof AbortSignal`, so a
// signal of another realm (a vm context) is accepted as Node's own APIs
// accept it.
const { invalidArgType } = require('./arg_errors');

const NONE = Object.freeze({});

// The options object, with `undefined` and `null` standing for none.
function readOptions(options) {
  if (options === undefined || options === null) return NONE;
  if (typeof options !== 'object') throw invalidArgType('options', 'of type object', options);
  return options;
}

const isSignal = (s) => s !== null && typeof s === 'object' && typeof s.aborted === 'boolean' &&
  typeof s.addEventListener === 'function' && typeof s.removeEventListener === 'function';

// options.signal, or undefined when it is not given.
function readSignal(options) {
  const { signal } = options;
  if (signal === undefined || isSignal(signal)) return signal;
  throw invalidArgType('options.signal', 'an instance of AbortSignal', signal);
}

module.exports = { readOptions, readSignal };

'use strict';
// Reading the `signal` option and tying an abort to one pending operation.
//
// The check is by shape rather than `instanceof AbortSignal`, so a signal of
// another realm (a vm context) is accepted as Node's own APIs accept it.

const noop = () => {};

function invalid(message) {
  const e = new TypeError(message);
  e.code = 'ERR_INVALID_ARG_TYPE';
  return e;
}

// The options object's own fields, with `undefined` standing for "not given".
function readOptions(options, where) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object') throw invalid(`${where}: options must be an object`);
  return options;
}

function readSignal(options, where) {
  const { signal } = options;
  if (signal === undefined) return undefined;
  if (signal === null || typeof signal !== 'object' || typeof signal.aborted !== 'boolean' ||
      typeof signal.addEventListener !== 'function' || typeof signal.removeEventListener !== 'function') {
    throw invalid(`${where}: options.signal must be an AbortSignal`);
  }
  return signal;
}

// Runs `onAbort` once when `signal` aborts; the returned function removes the
// listener, so that an operation that ended first leaves nothing on the
// signal.
function watch(signal, onAbort) {
  if (signal === undefined) return noop;
  signal.addEventListener('abort', onAbort, { once: true });
  return () => signal.removeEventListener('abort', onAbort);
}

module.exports = { readOptions, readSignal, watch, noop };

'use strict';
// The argument errors of kovren-js/promises, made the way Node's own APIs
// (events.on, fs/promises, timers/promises) make theirs: the same classes,
// string codes and message wording, and the same AbortError, so that code
// written against Node's errors reads these the same way.
const { inspect } = require('node:util');

// Node prints its errors as "TypeError [ERR_…]: message". The first line of
// a V8 stack is formatted when the stack is first read, from the name at
// that moment; Node does the same trick. Elsewhere (Bun) the stack holds
// frames only and this changes nothing.
function withCode(error, code) {
  const { name } = error;
  error.name = `${name} [${code}]`;
  void error.stack;
  delete error.name;
  error.code = code;
  return error;
}

// What a value is, worded as Node's messages word it ("Received ...").
function received(value) {
  if (value === null || value === undefined) return String(value);
  if (typeof value === 'function') return value.name ? `function ${value.name}` : 'function ';
  if (typeof value === 'object') {
    const ctor = value.constructor;
    if (ctor && typeof ctor.name === 'string' && ctor.name !== '') return `an instance of ${ctor.name}`;
    return inspect(value, { depth: -1 });
  }
  let shown = inspect(value, { colors: false });
  if (shown.length > 28) shown = `${shown.slice(0, 25)}...`;
  return `type ${typeof value} (${shown})`;
}

// A name with a dot is a property of an options object, else an argument.
const role = (name) => (name.includes('.') ? 'property' : 'argument');

// ERR_INVALID_ARG_TYPE; `expected` completes "must be ...", e.g.
// 'of type object' or 'an instance of AbortSignal'.
function invalidArgType(name, expected, value) {
  return withCode(new TypeError(`The "${name}" ${role(name)} must be ${expected}. Received ${received(value)}`),
    'ERR_INVALID_ARG_TYPE');
}

// ERR_INVALID_ARG_VALUE, for a value of the right type that is not allowed.
function invalidArgValue(name, value, reason) {
  let shown = inspect(value);
  if (shown.length > 128) shown = `${shown.slice(0, 128)}...`;
  return withCode(new TypeError(`The ${role(name)} '${name}' ${reason}. Received ${shown}`), 'ERR_INVALID_ARG_VALUE');
}

// Node writes large integers with separators in this message.
function separated(n) {
  const digits = String(Math.abs(n));
  let out = '';
  let i = digits.length;
  for (; i >= 4; i -= 3) out = `_${digits.slice(i - 3, i)}${out}`;
  return `${n < 0 ? '-' : ''}${digits.slice(0, i)}${out}`;
}

// ERR_OUT_OF_RANGE; `range` completes "It must be ...".
function outOfRange(name, range, value) {
  const shown = Number.isInteger(value) && Math.abs(value) > 2 ** 32 ? separated(value) : inspect(value);
  return withCode(new RangeError(`The value of "${name}" is out of range. It must be ${range}. Received ${shown}`),
    'ERR_OUT_OF_RANGE');
}

// Node's AbortError (code "ABORT_ERR"), for an abort whose signal carries no
// reason of its own.
class AbortError extends Error {
  constructor(message = 'The operation was aborted', options = undefined) {
    super(message, options);
    this.code = 'ABORT_ERR';
    this.name = 'AbortError';
  }
}

module.exports = { invalidArgType, invalidArgValue, outOfRange, AbortError };

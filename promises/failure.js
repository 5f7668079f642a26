'use strict';
// The Errors a task or call promise rejects with for what the libraries
// answered: a refusal (the addon returned a failure status or dispatch reply,
// nothing was started) and a failure (the task or call ran and its result
// carries a negative return_code). Either keeps the addon's or library's own
// text as its message, unchanged; `code` is a string, as on every error of
// the package, and the library's number is `return_code`.

const REFUSED = 'KOVREN_JS_REFUSED';
const FAILED = 'KOVREN_JS_FAILED';

// `key` names the property that carries the whole record: "status" or
// "reply" for a refusal, "result" for a failure.
function outcomeError(code, record, key) {
  const e = new Error(record.return_info);
  e.code = code;
  e.return_code = record.return_code;
  e[key] = record;
  return e;
}

const refused = (record, key) => outcomeError(REFUSED, record, key);
const failed = (result) => outcomeError(FAILED, result, 'result');

// Settles a task or call promise with its delivered result: a negative
// return_code rejects, anything else resolves.
function settle(result, resolve, reject) {
  if (result.return_code < 0) reject(failed(result));
  else resolve(result);
}

module.exports = { refused, failed, settle, REFUSED, FAILED };

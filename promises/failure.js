'use strict';
// The Error a promise rejects with when the addon reported a failure by a
// returned value (a status object or a dispatch reply) instead of throwing.

// message: the addon's own text, unchanged; code: its negative return code;
// `key` names the property that carries the whole returned value.
function failure(message, code, key, value) {
  const e = new Error(message);
  e.code = code;
  e[key] = value;
  return e;
}

module.exports = { failure };

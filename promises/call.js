'use strict';
// directCall: an asynchronous DirectCall as a promise of the call result.
// The addon cannot cancel a call, so an abort only rejects; the plugin's late
// result is dropped when it arrives.
const { promised } = require('./promised');
const { failure } = require('./failure');

function directCall(create, first, second, text, options) {
  return promised('directCall', options, (resolve, reject) => {
    const reply = JSON.parse(create.DirectCall(first, second, text, resolve));
    if (reply.return_code < 0) {
      // Argument failures and refused dispatches: the callback is never called.
      reject(failure(reply.return_info, reply.return_code, 'reply', reply));
    }
    return null;
  });
}

module.exports = { directCall };

// Calls a held call callback with a new call result object, one crossing for both.
(function callWithCallResult(f, a, b, c, d, e) {
  'use strict';
  f({ return_code: a, return_info: b, caller_id: c, serialize_type: d, result_data: e });
})

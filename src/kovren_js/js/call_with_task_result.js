// Calls a held task callback with a new task result object, one crossing for both.
(function callWithTaskResult(f, a, b, c, d, e) {
  'use strict';
  f({ return_code: a, return_info: b, tasker_id: c, serialize_type: d, result_data: e });
})

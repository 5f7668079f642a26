// The call result object {return_code, return_info, caller_id, serialize_type, result_data}.
(function callResult(a, b, c, d, e) {
  'use strict';
  return { return_code: a, return_info: b, caller_id: c, serialize_type: d, result_data: e };
})

// The task result object {return_code, return_info, tasker_id, serialize_type, result_data}.
(function taskResult(a, b, c, d, e) {
  'use strict';
  return { return_code: a, return_info: b, tasker_id: c, serialize_type: d, result_data: e };
})

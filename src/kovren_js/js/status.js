// The status object {return_code, return_info, tasker_id}, made from an object literal.
(function status(a, b, c) {
  'use strict';
  return { return_code: a, return_info: b, tasker_id: c };
})

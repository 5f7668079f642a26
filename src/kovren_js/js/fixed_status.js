// Makes a status function specialised on one fixed text, so the text's string is made once.
(function fixedStatus(b) {
  'use strict';
  return function status(a, c) {
    return { return_code: a, return_info: b, tasker_id: c };
  };
})

// Calls a held info subscriber with a new info object, one crossing for both.
(function callWithInfoEvent(f, a, b, c, d, e) {
  'use strict';
  f({ call: a, func: b, form: c, type: d, info: e });
})

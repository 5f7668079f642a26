// Calls a held data subscriber with a new data object, one crossing for both.
(function callWithDataEvent(f, a, b, c, d, e, g) {
  'use strict';
  f({ call: a, func: b, form: c, type: d, size: e, data: g });
})

// The data object {call, func, form, type, size, data} a subscriber receives.
(function dataEvent(a, b, c, d, e, g) {
  'use strict';
  return { call: a, func: b, form: c, type: d, size: e, data: g };
})

// The info object {call, func, form, type, info} a subscriber receives.
(function infoEvent(a, b, c, d, e) {
  'use strict';
  return { call: a, func: b, form: c, type: d, info: e };
})

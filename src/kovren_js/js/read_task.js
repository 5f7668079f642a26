// Makes the task reader: it reads a task's properties in their order, hands them to the addon in one call and makes the status of an accepted asynchronous task.
//
// The properties, their order and the kind of each value are those of the
// list in task_fields.h, which the addon's half follows as well: a
// property added there is read here in its place, checked for its type,
// answered by its position in the catch, and handed to `take` in the same
// place (the script tests check this file against the list).
//
// Each value is checked before the next property is read, so reading stops
// at the first value of the wrong type (the addon is then never handed the
// values) and later getters never run; a getter that throws ends the read
// as well. Either way the reader answers the position of that property in
// the read order (1 for the first, tasker_id), so that the addon
// can name the key: a read that threw left its variable, and only it and
// the ones after it, undefined, which is all the catch looks at, so the
// common path pays nothing for it. The getter's exception is dropped, as
// the addon drops any. custom_args is only handed over: the addon checks
// that it is an array and reads its elements. Only operators are used:
// nothing here looks up a global or a built-in method, so script code that
// replaces any of them cannot reach into the read. `take`, the addon's
// native receiver of the values, is held by the closure alone, so no script
// code reaches it.
//
// `| 0` converts as Node-API's 32-bit conversion does (truncated toward
// zero, modulo 2^32, NaN and the infinities to 0), so the addon is handed
// 32-bit integers on every runtime; the strings go as they are. `take`
// answers the task's id once the task is read and consistent (drawing a
// fresh one for an id of 0 or less), and nothing otherwise. For the
// asynchronous form (`async`) the status for that id is made here by
// `accepted`, the addon's status function for its fixed text (made by
// fixed_status.js), so that it costs no second call from the addon into
// script code; the addon uses it only once the kernel has accepted the task.
// The synchronous form makes its status later.
(function makeReadTask(take, accepted) {
  'use strict';
  return function readTask(t, async) {
    var a, b, p, g, s, w, z, d, c, e;
    try {
      a = t.tasker_id;
      if (typeof a !== 'number') return 1;
      b = t.method_id;
      if (typeof b !== 'number') return 2;
      p = t.plugin_id;
      if (typeof p !== 'string') return 3;
      g = t.grain_size;
      if (typeof g !== 'number') return 4;
      s = t.split_size;
      if (typeof s !== 'number') return 5;
      w = t.timeout_wait;
      if (typeof w !== 'number') return 6;
      z = t.serialize_type;
      if (typeof z !== 'number') return 7;
      d = t.distribute_type;
      if (typeof d !== 'number') return 8;
      c = t.common_args;
      if (typeof c !== 'string') return 9;
      e = t.custom_args;
    } catch (thrown) {
      return a === undefined ? 1 : b === undefined ? 2 : p === undefined ? 3 : g === undefined ? 4 :
        s === undefined ? 5 : w === undefined ? 6 : z === undefined ? 7 : d === undefined ? 8 :
          c === undefined ? 9 : 10;
    }
    var id = take(a | 0, b | 0, p, g | 0, s | 0, w | 0, z | 0, d | 0, c, e);
    if (typeof id !== 'number' || !async) return;
    return accepted(0, id);
  };
})

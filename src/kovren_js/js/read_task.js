// Makes the task reader: it reads a task's ten properties in their order, hands them to the addon in one call and makes the status of an accepted asynchronous task.
//
// Each value is checked before the next property is read, so reading stops
// at the first value of the wrong type (the addon is then never handed the
// values) and later getters never run; a getter that throws ends the read
// as well. custom_args is only handed over: the addon checks that it is an
// array and reads its elements. Only operators are used: nothing here looks
// up a global or a built-in method, so script code that replaces any of
// them cannot reach into the read. `take`, the addon's native receiver of
// the values, is held by the closure alone, so no script code reaches it.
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
    var a = t.tasker_id;
    if (typeof a !== 'number') return;
    var b = t.method_id;
    if (typeof b !== 'number') return;
    var p = t.plugin_id;
    if (typeof p !== 'string') return;
    var g = t.grain_size;
    if (typeof g !== 'number') return;
    var s = t.split_size;
    if (typeof s !== 'number') return;
    var w = t.timeout_wait;
    if (typeof w !== 'number') return;
    var z = t.serialize_type;
    if (typeof z !== 'number') return;
    var d = t.distribute_type;
    if (typeof d !== 'number') return;
    var c = t.common_args;
    if (typeof c !== 'string') return;
    var e = t.custom_args;
    var id = take(a | 0, b | 0, p, g | 0, s | 0, w | 0, z | 0, d | 0, c, e);
    if (typeof id !== 'number' || !async) return;
    return accepted(0, id);
  };
})

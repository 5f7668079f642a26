// Reads a task's first nine properties in their order into one text for the addon to take apart.
//
// Each value is checked before the next property is read, so reading stops
// at the first value of the wrong type (the answer is then not a text) and
// later getters never run; a getter that throws ends the read as well. Only
// operators are used: nothing here looks up a global or a built-in method,
// so script code that replaces any of them cannot reach into the read.
//
// The text is "tasker_id,method_id,grain_size,split_size,timeout_wait,
// serialize_type,distribute_type,<plugin_id's length in UTF-16 units>:"
// followed by plugin_id, ":" and common_args. `| 0` converts as Node-API's
// 32-bit conversion does (truncated toward zero, modulo 2^32, NaN and the
// infinities to 0). The ":" between the two strings keeps a lone surrogate
// at the end of one from pairing with one at the start of the other.
(function readTask(t) {
  'use strict';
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
  return (a | 0) + ',' + (b | 0) + ',' + (g | 0) + ',' + (s | 0) + ',' + (w | 0) + ',' +
    (z | 0) + ',' + (d | 0) + ',' + p.length + ':' + p + ':' + c;
})

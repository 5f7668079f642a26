// The script source of the Kernel class's AssignTask and its making.
#include "assign_entry.h"

#include <napi.h>

#include "messages.h"
#include "task_description.h"
#include "values.h"

namespace kovren_js {
namespace {

// When a getter throws while the reader runs, the entry sets the form slot
// to 0 (the read stopped), which `read` answers as an unreadable task, as
// the property-by-property read does; the exception is dropped, as there.
// Reflect.apply is taken when the entry is made, so script code that later
// replaces Function.prototype.call or apply cannot reach into the call.
constexpr const char kEntryFactory[] =
    "(function (whole, read, rd, n, ok) { 'use strict';"
    " var ap = Reflect.apply;"
    " return function AssignTask() {"
    " var t = arguments[0], f = arguments[1], a, r;"
    " if (arguments.length !== 2 || typeof f !== 'function' ||"
    " typeof t !== 'object' || t === null || n[10] !== 0)"
    " return ap(whole, this, arguments);"
    " n[10] = 1;"
    " try { try { a = rd(t); } catch (e) { n[7] = 0; }"
    " r = ap(read, this, [f, a]); } finally { n[10] = 0; }"
    " return typeof r === 'number' ?"
    " { return_code: 0, return_info: ok, tasker_id: r } : r; }; })";

static_assert(kTaskReaderFormSlot == 7 && kTaskReaderBusySlot == 10,
              "slot numbers as the entry writes them");

}  // namespace

napi_value MakeAssignEntry(napi_env env, napi_value whole, napi_value read) {
  napi_value argv[5];
  argv[0] = whole;
  argv[1] = read;
  argv[2] = TaskReaderForEntry(env, &argv[3]);
  NAPI_THROW_IF_FAILED(env,
                       napi_create_string_utf8(env, msg::kAsyncAssigned,
                                               NAPI_AUTO_LENGTH, &argv[4]),
                       nullptr);
  napi_value source, factory;
  NAPI_THROW_IF_FAILED(env,
                       napi_create_string_utf8(env, kEntryFactory,
                                               NAPI_AUTO_LENGTH, &source),
                       nullptr);
  NAPI_THROW_IF_FAILED(env, napi_run_script(env, source, &factory), nullptr);
  return CallPlain(env, factory, 5, argv);
}

}  // namespace kovren_js

// Reading the configuration object field by field, in the order the kernel
// library's CfgKernel lists them.
#include "kernel_config.h"

#include <cstdint>
#include <string>

#include "values.h"

namespace kovren_js {
namespace {

// The conversions go straight to the Node-API reads (no coercion, no range
// checks of our own): a wrong type fails with the runtime's message, and a
// number is truncated the way napi_get_value_int32 does it. Numbers are
// type-checked first, since not every runtime's int32 read refuses a
// non-number (the text is Node's).
std::string Text(const Napi::Object& from, const char* key) {
  return from.Get(key).As<Napi::String>().Utf8Value();
}

int Int32(const Napi::Object& from, const char* key) {
  return ReadNumberInt32(from.Env(), from.Get(key));
}

bool Flag(const Napi::Object& from, const char* key) {
  return from.Get(key).As<Napi::Boolean>().Value();
}

// A value that is not an object still reaches the property read: Node-API
// either boxes it (and the first key then reads as undefined) or refuses it,
// and both fail at that first key. Undefined and null are refused here with
// the TypeError Node's read gives them, which Bun words otherwise.
Napi::Object Source(const Napi::Value& v) {
  if (v.IsUndefined() || v.IsNull()) {
    throw Napi::TypeError::New(v.Env(), "Cannot convert undefined or null to object");
  }
  return v.As<Napi::Object>();
}

}  // namespace

void ReadKernelConfig(Napi::Value config, kovren::CfgKernel& out) {
  Napi::Object root = Source(config);
  out.work_path = Text(root, "work_path");
  out.local_cpu_thread = Int32(root, "local_cpu_thread");

  Napi::Object net = Source(root.Get("network_client"));
  out.work_thread = Int32(net, "work_thread");
  out.data_length = Int32(net, "data_length");
  out.con_timeout = Int32(net, "con_timeout");
  out.heart_check = Int32(net, "heart_check");
  out.debug_infos = Int32(net, "debug_infos");
  out.max_msg_cache = Int32(net, "max_msg_cache");
  out.max_con_total = Int32(net, "max_con_total");

  Napi::Array clients = net.Get("clients").As<Napi::Array>();
  const uint32_t client_count = clients.Length();
  for (uint32_t i = 0; i < client_count; ++i) {
    Napi::Object element = Source(clients.Get(i));
    kovren::CfgClient entry;
    entry.work = Flag(element, "work");
    entry.address = Text(element, "address");
    entry.port = Int32(element, "port");
    entry.flag = Int32(element, "flag");
    entry.type = Text(element, "type");
    out.clients.push_back(entry);
  }

  Napi::Array plugins = root.Get("plugins").As<Napi::Array>();
  const uint32_t plugin_count = plugins.Length();
  for (uint32_t i = 0; i < plugin_count; ++i) {
    Napi::Object element = Source(plugins.Get(i));
    kovren::CfgPlugin entry;
    entry.work = Flag(element, "work");
    entry.name = Text(element, "name");
    entry.version = Text(element, "version");
    out.plugins.push_back(entry);
  }
}

}  // namespace kovren_js

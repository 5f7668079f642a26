// Reading the configuration object field by field, in the order the kernel
// library's CfgKernel lists them.
#include "kernel_config.h"

#include <cstdint>
#include <string>

#include "values.h"

namespace kovren_js {
namespace {

// Where the read is, kept as pieces and spelled out only when a read fails:
// the key `key` of the object at `object` (a dotted path, "" for the
// configuration itself), or of element `index` of the array there; with no
// key, the element or object itself.
struct Position {
  const char* object = "";
  int64_t index = -1;
  const char* key = nullptr;

  std::string Path() const {
    std::string path = object;
    if (index >= 0) path += "[" + std::to_string(index) + "]";
    if (key != nullptr) {
      if (!path.empty()) path += '.';
      path += key;
    }
    return path;
  }
};

// The conversions go straight to the Node-API reads (no coercion, no range
// checks of our own): a wrong type fails with the runtime's message, and a
// number is truncated the way napi_get_value_int32 does it. Numbers are
// type-checked first, since not every runtime's int32 read refuses a
// non-number (the text is Node's). Each read first records its key.
class Reader {
 public:
  std::string Text(const Napi::Object& from, const char* key) {
    at_.key = key;
    return from.Get(key).As<Napi::String>().Utf8Value();
  }
  int Int32(const Napi::Object& from, const char* key) {
    at_.key = key;
    return ReadNumberInt32(from.Env(), from.Get(key));
  }
  bool Flag(const Napi::Object& from, const char* key) {
    at_.key = key;
    return from.Get(key).As<Napi::Boolean>().Value();
  }
  Napi::Array List(const Napi::Object& from, const char* key) {
    at_.key = key;
    return from.Get(key).As<Napi::Array>();
  }
  // The object under `key`, whose keys are read next from `path`.
  Napi::Object Nested(const Napi::Object& from, const char* key,
                      const char* path) {
    at_.key = key;
    Napi::Object nested = Source(from.Get(key));
    at_ = Position{path, -1, nullptr};
    return nested;
  }
  // Element `i` of the array at `path`, whose keys are read next.
  Napi::Object Element(const Napi::Array& list, const char* path, uint32_t i) {
    at_ = Position{path, i, nullptr};
    return Source(list.Get(i));
  }
  // Back to the keys of the configuration itself.
  void AtRoot() { at_ = Position(); }

  // Only on the failure path.
  std::string Path() const noexcept {
    try {
      return at_.Path();
    } catch (...) {
      return {};
    }
  }

 private:
  // A value that is not an object still reaches the property read: Node-API
  // either boxes it (and the first key then reads as undefined) or refuses
  // it, and both fail at that first key. Undefined and null are refused here
  // with the TypeError Node's read gives them, which Bun words otherwise.
  static Napi::Object Source(const Napi::Value& v) {
    if (v.IsUndefined() || v.IsNull()) {
      throw Napi::TypeError::New(v.Env(), "Cannot convert undefined or null to object");
    }
    return v.As<Napi::Object>();
  }

  Position at_;
};

void Read(Napi::Value config, kovren::CfgKernel& out, Reader& r) {
  // Already checked to be an object or a function.
  Napi::Object root = config.As<Napi::Object>();
  out.work_path = r.Text(root, "work_path");
  out.local_cpu_thread = r.Int32(root, "local_cpu_thread");

  Napi::Object net = r.Nested(root, "network_client", "network_client");
  out.work_thread = r.Int32(net, "work_thread");
  out.data_length = r.Int32(net, "data_length");
  out.con_timeout = r.Int32(net, "con_timeout");
  out.heart_check = r.Int32(net, "heart_check");
  out.debug_infos = r.Int32(net, "debug_infos");
  out.max_msg_cache = r.Int32(net, "max_msg_cache");
  out.max_con_total = r.Int32(net, "max_con_total");

  Napi::Array clients = r.List(net, "clients");
  const uint32_t client_count = clients.Length();
  for (uint32_t i = 0; i < client_count; ++i) {
    Napi::Object element = r.Element(clients, "network_client.clients", i);
    kovren::CfgClient entry;
    entry.work = r.Flag(element, "work");
    entry.address = r.Text(element, "address");
    entry.port = r.Int32(element, "port");
    entry.flag = r.Int32(element, "flag");
    entry.type = r.Text(element, "type");
    out.clients.push_back(entry);
  }

  r.AtRoot();
  Napi::Array plugins = r.List(root, "plugins");
  const uint32_t plugin_count = plugins.Length();
  for (uint32_t i = 0; i < plugin_count; ++i) {
    Napi::Object element = r.Element(plugins, "plugins", i);
    kovren::CfgPlugin entry;
    entry.work = r.Flag(element, "work");
    entry.name = r.Text(element, "name");
    entry.version = r.Text(element, "version");
    out.plugins.push_back(entry);
  }
}

}  // namespace

void ReadKernelConfig(Napi::Value config, kovren::CfgKernel& out,
                      std::string* key_path) {
  Reader reader;
  try {
    Read(config, out, reader);
  } catch (...) {
    *key_path = reader.Path();
    throw;
  }
}

}  // namespace kovren_js

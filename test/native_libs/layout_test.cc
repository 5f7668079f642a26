// The record layouts and virtual slot orders the addon relies on: they are
// fixed by the libraries' binary interface, so a header edit that moves a
// field or reorders a virtual must fail here.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Kernel.h"
#include "Plugin.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

using kovren::CfgClient;
using kovren::CfgKernel;
using kovren::CfgPlugin;
using kovren::Tasker;

// Checks the memory layout of the kovren records and the vtable order of the kernel and plugin
// interfaces against numbers written out by hand. For records, FIELD pairs a member's name with
// its real and wanted offset, and ExpectFields compares the list together with the record's size.
// For interfaces, Slot reads the slot number out of a member pointer, and ExpectSlots compares it.
// No record or plugin is created here, so the outcome depends on the headers and the compiler's
// ABI alone.
struct Field {
  const char* name;
  size_t actual;
  size_t expected;
};

// The size is checked beside the offsets because a field appended at the end moves no earlier
// field. EXPECT rather than ASSERT lets one run list each field that moved.
void ExpectFields(const char* record, size_t size, size_t expected_size,
                  std::initializer_list<Field> fields) {
  EXPECT_EQ(size, expected_size) << "sizeof(" << record << ")";
  for (const Field& f : fields)
    EXPECT_EQ(f.actual, f.expected) << record << "::" << f.name;
}

// The member is written once and gives both the printed name and the offset, so the two cannot
// drift apart.
#define FIELD(T, m, off) Field{#m, offsetof(T, m), off}

// The offsets also pin the widths of the members: eight 4-byte steps fill 32 to 64, then clients
// and plugins take 24 bytes each, 64 + 24 = 88 and 88 + 24 = 112.
TEST(Layout, CfgKernel) {
  ExpectFields("CfgKernel", sizeof(CfgKernel), 112,
               {FIELD(CfgKernel, work_path, 0), FIELD(CfgKernel, local_cpu_thread, 32),
                FIELD(CfgKernel, work_thread, 36), FIELD(CfgKernel, data_length, 40),
                FIELD(CfgKernel, con_timeout, 44), FIELD(CfgKernel, heart_check, 48),
                FIELD(CfgKernel, debug_infos, 52), FIELD(CfgKernel, max_msg_cache, 56),
                FIELD(CfgKernel, max_con_total, 60), FIELD(CfgKernel, clients, 64),
                FIELD(CfgKernel, plugins, 88)});
}

TEST(Layout, CfgClient) {
  ExpectFields("CfgClient", sizeof(CfgClient), 80,
               {FIELD(CfgClient, work, 0), FIELD(CfgClient, address, 8),
                FIELD(CfgClient, port, 40), FIELD(CfgClient, flag, 44),
                FIELD(CfgClient, type, 48)});
}

// CfgKernel keeps these in a vector, so the size is also the distance between elements. A size
// other than 72 would misplace each entry after the first, even with the offsets intact.
TEST(Layout, CfgPlugin) {
  ExpectFields("CfgPlugin", sizeof(CfgPlugin), 72,
               {FIELD(CfgPlugin, work, 0), FIELD(CfgPlugin, name, 8),
                FIELD(CfgPlugin, version, 40)});
}

// The step from 56 to 64 is wider than the 4-byte steps before it, which puts common_args on an
// 8-byte boundary.
TEST(Layout, Tasker) {
  ExpectFields("Tasker", sizeof(Tasker), 120,
               {FIELD(Tasker, tasker_id, 0), FIELD(Tasker, method_id, 4),
                FIELD(Tasker, plugin_id, 8), FIELD(Tasker, grain_size, 40),
                FIELD(Tasker, split_size, 44), FIELD(Tasker, timeout_wait, 48),
                FIELD(Tasker, serialize_type, 52), FIELD(Tasker, distribute_type, 56),
                FIELD(Tasker, common_args, 64), FIELD(Tasker, custom_args, 96)});
}

// On the Itanium C++ ABI a pointer to a virtual member function holds
// 1 + the byte offset of its vtable entry. Slots 0 and 1 are the destructor.
template <class M>
long Slot(M pmf) {
  // The copy below assumes exactly two words, so an ABI with another shape must stop the build
  // instead of giving wrong slots.
  static_assert(sizeof(M) == 2 * sizeof(uintptr_t), "Itanium member pointer");
  uintptr_t raw[2];
  // A member pointer cannot be cast to an integer, so its bytes are copied. The second word, the
  // adjustment of this, is not needed.
  std::memcpy(raw, &pmf, sizeof raw);
  // The -1 can match no expectation, since the wanted slots start at 2. A method that loses its
  // virtual therefore fails the comparison.
  if ((raw[0] & 1) == 0) return -1;  // not virtual
  // With 8-byte pointers, slot 2 is stored as 17, and (17 - 1) / 8 gives 2 again.
  return static_cast<long>((raw[0] - 1) / sizeof(void*));
}

struct SlotCase {
  const char* name;
  long actual;
  long expected;
};

void ExpectSlots(std::initializer_list<SlotCase> cases) {
  for (const SlotCase& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Slot 2 is the first after the destructor pair, so these numbers hold only while the destructor
// is declared ahead of the other virtuals.
TEST(VirtualSlots, KernelReceivers) {
  ExpectSlots({{"Kernel_T::ReturnTask", Slot(&kovren::Kernel_T::ReturnTask), 2},
               {"Kernel_C::OnConnect", Slot(&kovren::Kernel_C::OnConnect), 2},
               {"Kernel_C::OnDisconnect", Slot(&kovren::Kernel_C::OnDisconnect), 3},
               {"Kernel_C::OnMessage", Slot(&kovren::Kernel_C::OnMessage), 4}});
}

TEST(VirtualSlots, PluginReceivers) {
  using lutami::Plugin_C;
  ExpectSlots({{"Plugin_C::ReturnInfo", Slot(&Plugin_C::ReturnInfo), 2},
               {"Plugin_C::ReturnData", Slot(&Plugin_C::ReturnData), 3},
               {"Plugin_C::ReturnCall", Slot(&Plugin_C::ReturnCall), 4},
               {"Plugin_T::OnTimer", Slot(&lutami::Plugin_T::OnTimer), 2}});
}

// Operations count from 1 while the destructor takes slots 0 and 1, which is why the shift is one
// and not two: GetName, operation 6, is at slot 7.
TEST(VirtualSlots, PluginOperationsInNumberedOrder) {
  using lutami::Plugin_X;
  // Operation N of the header sits at slot N + 1.
  ExpectSlots({{"Initialize", Slot(&Plugin_X::Initialize), 1 + 1},
               {"SetCallback", Slot(&Plugin_X::SetCallback), 2 + 1},
               {"SetTimer", Slot(&Plugin_X::SetTimer), 3 + 1},
               {"Start", Slot(&Plugin_X::Start), 4 + 1},
               {"Stop", Slot(&Plugin_X::Stop), 5 + 1},
               {"GetName", Slot(&Plugin_X::GetName), 6 + 1},
               {"GetVersion", Slot(&Plugin_X::GetVersion), 7 + 1},
               {"GetState", Slot(&Plugin_X::GetState), 8 + 1},
               {"SetOption", Slot(&Plugin_X::SetOption), 9 + 1},
               {"GetOption", Slot(&Plugin_X::GetOption), 10 + 1},
               {"Reset", Slot(&Plugin_X::Reset), 11 + 1},
               {"CallSync", Slot(&Plugin_X::CallSync), 12 + 1},
               {"CallSyncData", Slot(&Plugin_X::CallSyncData), 13 + 1},
               {"CallAsync", Slot(&Plugin_X::CallAsync), 14 + 1},
               {"CancelCall", Slot(&Plugin_X::CancelCall), 15 + 1},
               {"GetStatus", Slot(&Plugin_X::GetStatus), 16 + 1}});
}

}  // namespace

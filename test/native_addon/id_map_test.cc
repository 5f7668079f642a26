// IdMap against std::unordered_map under seeded random operations, plus the
// cases random runs reach too rarely: removal scans over runs that wrap round
// the array's end, move-only values, memory following the entry count, and
// allocation failures on growth and shrink.
#include "id_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <unordered_map>
#include <vector>

// Allocation failure on demand. The map's array is the only array-new the
// code under test does, so only the array forms are replaced (both forms,
// and their deletes, so a sanitizer sees matching pairs).
namespace {
bool fail_array_new = false;
}  // namespace

void* operator new[](std::size_t n) {
  if (fail_array_new) throw std::bad_alloc();
  return ::operator new(n);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
  return fail_array_new ? nullptr : ::operator new(n, tag);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

using kovren_js::IdMap;

// A value that counts its live instances, so a slot holding a value it should
// not (or a value destroyed twice or never) shows as a count that is not the
// map's size.
struct Counted {
  static inline long live = 0;
  int v = 0;
  Counted() noexcept { ++live; }
  Counted(Counted&& o) noexcept : v(o.v) { ++live; }
  Counted& operator=(Counted&& o) noexcept {
    v = o.v;
    return *this;
  }
  ~Counted() { --live; }
};

// The map's invariants visible from outside: a power-of-two array, at least
// the minimum once allocated, never more than 5/8 used.
template <class V>
void ExpectShape(const IdMap<V>& m) {
  size_t cap = m.capacity();
  if (cap == 0) {
    EXPECT_EQ(m.size(), 0u);
    return;
  }
  EXPECT_EQ(cap & (cap - 1), 0u) << cap;
  EXPECT_GE(cap, IdMap<V>::kMinCapacity);
  EXPECT_LE(m.size() * 8, cap * 5) << m.size() << " in " << cap;
}

// Every entry of the map once, and exactly the model's.
void ExpectSame(IdMap<Counted>& m, const std::unordered_map<int, int>& model) {
  ASSERT_EQ(m.size(), model.size());
  ASSERT_EQ(m.empty(), model.empty());
  std::unordered_map<int, int> seen;
  m.ForEach([&](int id, Counted& c) { EXPECT_TRUE(seen.emplace(id, c.v).second) << "twice: " << id; });
  EXPECT_EQ(seen, model);
  for (const auto& [id, v] : model) {
    const Counted* c = static_cast<const IdMap<Counted>&>(m).Find(id);
    ASSERT_NE(c, nullptr) << id;
    EXPECT_EQ(c->v, v);
  }
  EXPECT_EQ(Counted::live, static_cast<long>(m.size()));
  ExpectShape(m);
}

// How the random run draws ids: small ranges crowd a few runs of slots and
// make them wrap; extreme values hit the ends of int; strides and the full
// range check the hash spreads what a poor one would pile up.
const int kExtremes[] = {INT_MIN, INT_MIN + 1, -2, -1, 0, 1, 2, INT_MAX - 1, INT_MAX};
int DrawId(std::mt19937& rng, int mode) {
  switch (mode) {
    case 0: return static_cast<int>(rng() % 24);
    case 1: return static_cast<int>(rng() % 600) - 300;
    case 2: return kExtremes[rng() % (sizeof(kExtremes) / sizeof(kExtremes[0]))];
    case 3: return static_cast<int>((rng() % 4000) * 4096u);
    default: return static_cast<int>(rng());
  }
}

TEST(IdMap, MatchesUnorderedMapUnderRandomOperations) {
  for (uint32_t seed : {1u, 2u, 3u, 17u, 2024u, 99991u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    IdMap<Counted> m;
    std::unordered_map<int, int> model;
    for (int round = 0; round < 40; ++round) {
      int mode = static_cast<int>(rng() % 5);
      // Alternate insert-heavy and erase-heavy rounds so the array both grows
      // and shrinks with entries in it.
      unsigned insert_share = round % 2 ? 30 : 70;
      for (int op = 0; op < 1500; ++op) {
        int id = DrawId(rng, mode);
        unsigned roll = rng() % 100;
        if (roll < insert_share) {
          int v = static_cast<int>(rng());
          bool fresh = model.find(id) == model.end();
          Counted& c = m.FindOrInsert(id);
          if (fresh) {
            EXPECT_EQ(c.v, 0) << "not default-constructed: " << id;
          }
          c.v = v;
          model[id] = v;
        } else if (roll < 97) {
          EXPECT_EQ(m.Erase(id), model.erase(id) == 1) << id;
        } else {
          Counted* c = m.Find(id);
          auto it = model.find(id);
          ASSERT_EQ(c != nullptr, it != model.end()) << id;
          if (c) {
            EXPECT_EQ(c->v, it->second);
          }
        }
      }
      // A removal scan with a predicate that depends on the value, so which
      // entries go is unrelated to where they sit.
      unsigned modulus = 2 + rng() % 5;
      std::map<int, int> visits;
      size_t expected = 0;
      for (const auto& [id, v] : model) expected += static_cast<unsigned>(v) % modulus == 0;
      size_t removed = m.EraseIf([&](int id, Counted& c) {
        ++visits[id];
        return static_cast<unsigned>(c.v) % modulus == 0;
      });
      EXPECT_EQ(removed, expected);
      EXPECT_EQ(visits.size(), model.size());
      for (const auto& [id, n] : visits) EXPECT_EQ(n, 1) << id;
      for (auto it = model.begin(); it != model.end();) {
        it = static_cast<unsigned>(it->second) % modulus == 0 ? model.erase(it) : std::next(it);
      }
      ExpectSame(m, model);
      if (round == 25) {
        m.clear();
        model.clear();
        EXPECT_EQ(m.capacity(), 0u);
        ExpectSame(m, model);
      }
    }
  }
  EXPECT_EQ(Counted::live, 0);
}

// The map's home slot for `id` in a `capacity`-slot array; the removal-scan
// test uses it to build runs that wrap round the end on purpose. Should the
// hash change, that test still checks the scan, only its runs may stop
// wrapping.
size_t HomeOf(int id, size_t capacity) {
  unsigned bits = 0;
  while ((size_t{1} << bits) < capacity) ++bits;
  uint64_t h = static_cast<uint64_t>(static_cast<uint32_t>(id)) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> (64 - bits));
}

TEST(IdMap, EraseIfVisitsEachEntryOnceOnRunsThatWrap) {
  const size_t cap = IdMap<int>::kMinCapacity;
  const size_t most = cap * 5 / 8;  // as many as fit without growing
  // Ids homed in the last two slots and the first one: inserted together they
  // form one run across the end of the array, whose later entries a removal
  // shifts back over the end.
  std::vector<int> end_homed;
  for (int id = 0; end_homed.size() < 4 * most; ++id) {
    size_t h = HomeOf(id, cap);
    if (h >= cap - 2 || h == 0) end_homed.push_back(id);
  }
  std::mt19937 rng(7);
  for (int trial = 0; trial < 3000; ++trial) {
    IdMap<int> m;
    std::map<int, int> model;
    // Mostly end-homed ids, some anywhere, so runs also meet and merge.
    while (model.size() < most) {
      int id = rng() % 4 ? end_homed[rng() % end_homed.size()] : static_cast<int>(rng() % 64);
      int v = static_cast<int>(rng() % 1000);
      m.FindOrInsert(id) = v;
      model[id] = v;
    }
    ASSERT_EQ(m.capacity(), cap);
    std::map<int, int> visits;
    uint32_t pattern = rng();
    size_t removed = m.EraseIf([&](int id, int& v) {
      EXPECT_EQ(v, model.at(id));
      ++visits[id];
      return (pattern >> (static_cast<unsigned>(id) % 32)) & 1;
    });
    ASSERT_EQ(visits.size(), model.size()) << "trial " << trial;
    for (const auto& [id, n] : visits) ASSERT_EQ(n, 1) << "id " << id << " trial " << trial;
    size_t expected = 0;
    for (auto it = model.begin(); it != model.end();) {
      bool gone = (pattern >> (static_cast<unsigned>(it->first) % 32)) & 1;
      expected += gone;
      it = gone ? model.erase(it) : std::next(it);
    }
    ASSERT_EQ(removed, expected);
    ASSERT_EQ(m.size(), model.size());
    for (const auto& [id, v] : model) {
      ASSERT_NE(m.Find(id), nullptr) << id;
      EXPECT_EQ(*m.Find(id), v);
    }
  }
}

TEST(IdMap, MoveOnlyValuesCanBeTakenOutByEraseIf) {
  IdMap<std::unique_ptr<int>> m;
  for (int id = -500; id < 500; ++id) m.FindOrInsert(id) = std::make_unique<int>(id);
  std::vector<std::unique_ptr<int>> taken;
  size_t removed = m.EraseIf([&](int id, std::unique_ptr<int>& v) {
    if (id % 3 != 0) return false;
    taken.push_back(std::move(v));
    return true;
  });
  EXPECT_EQ(removed, taken.size());
  EXPECT_EQ(m.size() + taken.size(), 1000u);
  for (const auto& p : taken) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p % 3, 0);
    EXPECT_EQ(m.Find(*p), nullptr);
  }
  for (int id = -500; id < 500; ++id) {
    if (id % 3 == 0) continue;
    ASSERT_NE(m.Find(id), nullptr) << id;
    EXPECT_EQ(**m.Find(id), id);
  }
  EXPECT_TRUE(m.Erase(1));
  EXPECT_FALSE(m.Erase(1));
  // What is left is freed by the destructor (LeakSanitizer checks it).
}

// Memory follows the entry count up and back down, for each kind of value
// the binding keeps.
struct Pair {
  double when;
  int count;
};
template <class V>
void GrowsAndShrinks(V (*make)(int)) {
  IdMap<V> m;
  EXPECT_EQ(m.capacity(), 0u);
  const int burst = 100000;
  for (int i = 0; i < burst; ++i) m.FindOrInsert(i * 7 - burst) = make(i);
  ExpectShape(m);
  EXPECT_LE(m.capacity(), 4u * burst) << "more than twice the smallest array that fits";
  // Erase all but a few, half one at a time and half in one scan.
  for (int i = 0; i < burst / 2; ++i) ASSERT_TRUE(m.Erase(i * 7 - burst));
  m.EraseIf([&](int id, V&) { return id < (burst - 10) * 7 - burst; });
  EXPECT_EQ(m.size(), 10u);
  EXPECT_LE(m.capacity(), 64u);
  ExpectShape(m);
  for (int i = burst - 10; i < burst; ++i) ASSERT_NE(m.Find(i * 7 - burst), nullptr);
  for (int i = burst - 10; i < burst; ++i) ASSERT_TRUE(m.Erase(i * 7 - burst));
  EXPECT_EQ(m.capacity(), IdMap<V>::kMinCapacity) << "an emptied map keeps only the smallest array";
  m.FindOrInsert(5);
  m.clear();
  EXPECT_EQ(m.capacity(), 0u);
  EXPECT_EQ(m.Find(5), nullptr);
}

TEST(IdMap, GrowsAndShrinksWithItsEntries) {
  GrowsAndShrinks<int>([](int i) { return i; });
  GrowsAndShrinks<Pair>([](int i) { return Pair{i * 0.5, i}; });
  GrowsAndShrinks<std::unique_ptr<int>>([](int i) { return std::make_unique<int>(i); });
}

// Look-ups stay short for the id patterns callers produce: ids handed out in
// sequence (a window sliding on as old ones are erased), strides of a power
// of two or near one, and ids built from fields. A hash that keeps an id's
// low bits maps each window onto one packed run, and two such runs meeting
// make probes walk thousands of slots.
TEST(IdMap, RunsStayShortForCommonIdPatterns) {
  struct Pattern {
    const char* name;
    int (*id)(int i);
  };
  const Pattern patterns[] = {
      {"sequential", [](int i) { return i; }},
      {"sequential from 60000", [](int i) { return 60000 + i; }},
      {"negative", [](int i) { return -1 - i; }},
      {"stride 1024", [](int i) { return i * 1024; }},
      {"stride 1025", [](int i) { return i * 1025; }},
      // Wraps around 32 bits, as ids drawn for long enough do.
      {"stride 65536",
       [](int i) { return static_cast<int>(static_cast<uint32_t>(i) * 65536u); }},
      {"field pairs", [](int i) { return ((i & 63) << 16) | (i >> 6); }},
  };
  constexpr int kLive = 10000;
  constexpr int kIssued = 60000;
  for (const Pattern& p : patterns) {
    IdMap<int> m;
    size_t longest = 0;
    // A window of kLive ids slides on: each new id erases the oldest.
    for (int i = 0; i < kIssued; ++i) {
      m.FindOrInsert(p.id(i)) = i;
      if (i >= kLive) {
        ASSERT_TRUE(m.Erase(p.id(i - kLive))) << p.name;
      }
      if (i % 1000 == 999) longest = std::max(longest, m.LongestProbe());
    }
    EXPECT_LE(longest, 200u) << p.name;
  }
}

TEST(IdMap, SwapAndMoveCarryTheEntries) {
  IdMap<std::unique_ptr<int>> a, b;
  for (int id : {INT_MIN, 0, INT_MAX}) a.FindOrInsert(id) = std::make_unique<int>(id);
  b.FindOrInsert(42) = std::make_unique<int>(42);
  a.swap(b);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(**a.Find(42), 42);
  EXPECT_EQ(**b.Find(INT_MIN), INT_MIN);

  IdMap<std::unique_ptr<int>> c(std::move(b));
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.Find(0), nullptr);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(**c.Find(INT_MAX), INT_MAX);
  b.FindOrInsert(1) = std::make_unique<int>(1);  // a moved-from map is usable

  a = std::move(c);  // a's old entry is freed
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(a.Find(42), nullptr);
  EXPECT_EQ(**a.Find(0), 0);
  IdMap<std::unique_ptr<int>>& self = a;
  a = std::move(self);
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(**a.Find(0), 0);
}

TEST(IdMap, AllocationFailureLeavesTheMapAsItWas) {
  IdMap<Counted> m;
  fail_array_new = true;
  EXPECT_THROW(m.FindOrInsert(1), std::bad_alloc);
  fail_array_new = false;
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.capacity(), 0u);

  int n = 0;
  for (; m.capacity() == 0 || (m.size() + 1) * 8 <= m.capacity() * 5; ++n) m.FindOrInsert(n).v = n + 1;
  const size_t full = m.capacity();
  // The next insert needs a bigger array.
  fail_array_new = true;
  EXPECT_THROW(m.FindOrInsert(n), std::bad_alloc);
  // An id already there needs none.
  EXPECT_EQ(m.FindOrInsert(0).v, 1);
  fail_array_new = false;
  EXPECT_EQ(m.capacity(), full);
  EXPECT_EQ(m.size(), static_cast<size_t>(n));
  EXPECT_EQ(m.Find(n), nullptr);
  for (int i = 0; i < n; ++i) ASSERT_EQ(m.Find(i)->v, i + 1);

  // Grow big, then erase with every allocation failing: the map keeps its
  // big array and stays correct.
  for (; n < 2000; ++n) m.FindOrInsert(n).v = n + 1;
  const size_t big = m.capacity();
  fail_array_new = true;
  for (int i = 0; i < 1990; ++i) ASSERT_TRUE(m.Erase(i));
  fail_array_new = false;
  EXPECT_EQ(m.capacity(), big);
  EXPECT_EQ(m.size(), 10u);
  for (int i = 1990; i < 2000; ++i) ASSERT_EQ(m.Find(i)->v, i + 1);
  EXPECT_TRUE(m.Erase(1990));  // allocation works again: now it shrinks
  EXPECT_LT(m.capacity(), big);
  EXPECT_EQ(Counted::live, 9);
}

}  // namespace

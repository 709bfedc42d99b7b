#include "base/u64_map.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

namespace nb::base {
namespace {

using Value = std::shared_ptr<uint64_t>;  // null stands for "absent", as Take returns it

// Random insertions, replacements and removals against an ordered map: after
// every step the sizes agree and, every so often, each key the map holds is
// found with its own value. The key pools are small enough that runs of
// colliding entries form, wrap around the end of the array, and are shifted
// back by removals.
TEST(U64Map, AgreesWithAMapUnderChurn) {
  struct Case {
    const char* name;
    uint64_t key_space;
    uint64_t stride;  // keys differ by this (port-like low bits or address-like high bits)
  };
  const Case cases[] = {{"dense ports", 300, 1},
                        {"addresses", 300, uint64_t{1} << 16},
                        {"wide", 5000, 0x9E3779B97F4A7C15ull}};
  for (const Case& c : cases) {
    U64Map<Value> table;
    std::map<uint64_t, Value> model;
    std::mt19937_64 rng(15);
    for (int step = 0; step < 20000; ++step) {
      const uint64_t key = (rng() % c.key_space) * c.stride;
      if (rng() % 3 == 0) {
        Value taken = table.Take(key);
        auto it = model.find(key);
        ASSERT_EQ(taken, it == model.end() ? nullptr : it->second) << c.name << " step " << step;
        if (it != model.end()) model.erase(it);
      } else {
        Value v = std::make_shared<uint64_t>(key);
        table.TryEmplace(key) = v;
        model[key] = v;
      }
      ASSERT_EQ(table.size(), model.size()) << c.name;
      if (step % 97 == 0) {
        for (const auto& [k, v] : model) {
          Value* found = table.Find(k);
          ASSERT_NE(found, nullptr) << c.name << " key " << k;
          ASSERT_EQ(*found, v) << c.name;
        }
        size_t seen = 0;
        table.ForEach([&](uint64_t k, Value& v) {
          ++seen;
          EXPECT_EQ(v, model.at(k));
        });
        EXPECT_EQ(seen, model.size());
      }
    }
    table.EraseIf([](uint64_t k, Value&) { return k % 2 == 0; });
    std::erase_if(model, [](const auto& kv) { return kv.first % 2 == 0; });
    ASSERT_EQ(table.size(), model.size()) << c.name;
    for (const auto& [k, v] : model) EXPECT_NE(table.Find(k), nullptr) << c.name;
  }
}

TEST(U64Map, EmptyAndClearedTablesFindNothing) {
  U64Map<Value> table;
  EXPECT_EQ(table.Find(0), nullptr);
  EXPECT_EQ(table.Take(0), nullptr);
  table.TryEmplace(0) = std::make_shared<uint64_t>(0);  // key 0 is an ordinary key
  ASSERT_NE(table.Find(0), nullptr);
  table.Clear();
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.Find(0), nullptr);
  EXPECT_EQ(table.TryEmplace(7), nullptr) << "a new key starts with a default value";
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace nb::base

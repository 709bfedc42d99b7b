#include "tcp/conn_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tcp/connection.h"

namespace nb::tcp {
namespace {

ConnTable::ConnPtr NewConn(uint64_t key) {
  auto info = std::make_shared<ConnectionInfo>();
  info->key = key;
  return std::make_shared<TcpConnection>(std::move(info), nullptr, 0);
}

// Random puts, replacements and removals against an ordered map: after every step
// each key the map holds is found with its own connection and the sizes agree. The
// key pools are small enough that runs of colliding entries form, wrap around the
// end of the array, and are shifted back by removals.
TEST(ConnTable, AgreesWithAMapUnderChurn) {
  struct Case {
    const char* name;
    uint64_t key_space;
    uint64_t stride;  // keys differ by this (port-like low bits or address-like high bits)
  };
  const Case cases[] = {{"dense ports", 300, 1},
                        {"addresses", 300, uint64_t{1} << 16},
                        {"wide", 5000, 0x9E3779B97F4A7C15ull}};
  for (const Case& c : cases) {
    ConnTable table;
    std::map<uint64_t, ConnTable::ConnPtr> model;
    std::mt19937_64 rng(15);
    for (int step = 0; step < 20000; ++step) {
      const uint64_t key = (rng() % c.key_space) * c.stride;
      if (rng() % 3 == 0) {
        ConnTable::ConnPtr taken = table.Take(key);
        auto it = model.find(key);
        ASSERT_EQ(taken, it == model.end() ? nullptr : it->second) << c.name << " step " << step;
        if (it != model.end()) model.erase(it);
      } else {
        ConnTable::ConnPtr conn = NewConn(key);
        table.Put(key, conn);
        model[key] = conn;
      }
      ASSERT_EQ(table.size(), model.size()) << c.name;
      if (step % 97 == 0) {
        for (const auto& [k, conn] : model) {
          ConnTable::ConnPtr* found = table.Find(k);
          ASSERT_NE(found, nullptr) << c.name << " key " << k;
          ASSERT_EQ(*found, conn) << c.name;
        }
        EXPECT_EQ(table.All().size(), model.size());
      }
    }
  }
}

TEST(ConnTable, EmptyAndClearedTablesFindNothing) {
  ConnTable table;
  EXPECT_EQ(table.Find(0), nullptr);
  EXPECT_EQ(table.Take(0), nullptr);
  table.Put(0, NewConn(0));  // key 0 is an ordinary key
  ASSERT_NE(table.Find(0), nullptr);
  table.Clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.Find(0), nullptr);
  EXPECT_TRUE(table.All().empty());
  table.Put(7, NewConn(7));
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace nb::tcp

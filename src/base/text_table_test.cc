#include "base/text_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nb::base {
namespace {

// Every text of every length up to 40 bytes, some differing only in their
// last byte, a NUL, or their length: a text keeps the number of its first
// sighting, and distinct texts get distinct numbers.
template <typename Hash>
void NumbersFollowFirstSighting() {
  std::vector<std::string> texts = {"", std::string(1, '\0'), std::string(2, '\0')};
  for (size_t len = 1; len <= 40; ++len) {
    std::string t(len, 'a');
    texts.push_back(t);
    t.back() = 'b';
    texts.push_back(t);
    t.front() = '\0';
    if (len > 1) texts.push_back(t);  // else "\0", already there
  }
  TextTable<int, Hash> numbers;
  for (size_t round = 0; round < 2; ++round) {
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(numbers.Add(texts[i]), std::make_pair(i, round == 0))
          << "round " << round << " text " << i;
    }
  }
  ASSERT_EQ(numbers.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(numbers.at(i).text, texts[i]);
    EXPECT_EQ(numbers.Find(texts[i]), i);
  }
  EXPECT_EQ(numbers.Find("not there"), numbers.kNone);
  numbers.clear();
  EXPECT_EQ(numbers.Find(texts[0]), numbers.kNone);
  EXPECT_EQ(numbers.Add(texts[1]), std::make_pair(size_t{0}, true));
}

struct OneHashForAll {
  uint64_t operator()(std::string_view) const { return 7; }
};

TEST(TextTable, NumbersFollowFirstSighting) { NumbersFollowFirstSighting<ShortTextHash>(); }

TEST(TextTable, TextsOfOneHashAreToldApart) { NumbersFollowFirstSighting<OneHashForAll>(); }

TEST(ShortTextHash, SeesEveryByteAndTheLength) {
  const ShortTextHash h;
  for (size_t len = 0; len <= 24; ++len) {
    const std::string base(len, 'x');
    EXPECT_NE(h(base), h(base + '\0')) << len;
    for (size_t i = 0; i < len; ++i) {
      std::string other = base;
      other[i] = 'y';
      EXPECT_NE(h(base), h(other)) << len << " " << i;
    }
  }
}

}  // namespace
}  // namespace nb::base

#include "nb-docdb-digest_digests.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "metrics/exact_quantile.h"

namespace nb::digest_tool {
namespace {

void Add(DigestTable& t, uint64_t id, const std::string& digest, int64_t ns,
         const std::string& text) {
  auto e = std::make_shared<mongo::MongoQueryEvent>();
  e->query = id;
  e->digest = digest;
  e->duration = mongo::Duration(ns);
  e->text = text;
  t.Add(e);
}

// Several quantiles from one copy are those each taken from its own copy, and
// the durations stay in arrival order.
TEST(DigestTable, QuantilesFromOneCopy) {
  DigestTable t(false);
  std::vector<int64_t> all;
  uint64_t x = 7;
  for (int i = 0; i < 1001; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    all.push_back(static_cast<int64_t>(x >> 44));
    Add(t, 1, "d", all.back(), "");
  }
  const DigestRow& r = *t.Ranked().at(0);
  const std::vector<int64_t> q = r.QuantilesNs({0.50, 0.95, 0.99, 0.01});
  const double qs[] = {0.50, 0.95, 0.99, 0.01};
  ASSERT_EQ(q.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    std::vector<int64_t> copy = all;
    EXPECT_EQ(q[i], metrics::ExactQuantile(std::span<int64_t>(copy), qs[i])) << qs[i];
  }
  EXPECT_EQ(r.durations_ns, all);
}

// A row per (id, digest) pair; the sample is the text of the first of the
// slowest operations, or none when that one had no text; a table without
// samples keeps no event.
TEST(DigestTable, RowsAndSamples) {
  DigestTable t(true);
  Add(t, 2, "b", 5, "b first");
  Add(t, 1, "a", 5, "a first");
  Add(t, 1, "a", 9, "a slowest");
  Add(t, 1, "a", 9, "a as slow");
  Add(t, 1, "b", 30, "");
  Add(t, 2, "b", 7, "b slowest");
  const std::vector<const DigestRow*> rows = t.Ranked();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->digest, "b");
  EXPECT_EQ(rows[0]->query_id, 1u);
  EXPECT_EQ(rows[0]->Sample(), "");
  EXPECT_EQ(rows[1]->digest, "a");
  EXPECT_EQ(rows[1]->Count(), 3u);
  EXPECT_EQ(rows[1]->Sample(), "a slowest");
  EXPECT_EQ(rows[2]->query_id, 2u);
  EXPECT_EQ(rows[2]->Sample(), "b slowest");

  DigestTable no_samples(false);
  Add(no_samples, 1, "a", 5, "text");
  EXPECT_EQ(no_samples.Ranked().at(0)->Sample(), "");
}

}  // namespace
}  // namespace nb::digest_tool

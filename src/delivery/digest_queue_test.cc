#include "delivery/digest_queue.h"

#include <gtest/gtest.h>

#include "delivery/testing_http_server.h"

namespace nb::delivery {
namespace {

using nlohmann::json;

class DigestQueueTest : public ::testing::Test {
 protected:
  // The records of each upload, in order.
  std::vector<json> Uploads(size_t n) {
    std::vector<json> out;
    for (const auto& r : server_.WaitFor(n)) {
      EXPECT_EQ(r.method, "PUT");
      EXPECT_EQ(r.target, "/api/v2/queries");
      out.push_back(json::parse(r.Decoded()));
    }
    return out;
  }
  void Tick() { ASSERT_TRUE(ticks_.Send(tick::TimePoint{})); }
  // Sends a tick and waits until it has produced upload number n.
  void TickUpload(size_t n) {
    Tick();
    ASSERT_GE(server_.WaitFor(n).size(), n);
  }

  TestingHttpServer server_;
  ApiClient api_{server_.BaseUri(), "t"};
  // A hand-over queue: a tick is taken only once the previous one is done.
  base::Chan<tick::TimePoint> ticks_{0};
};

TEST_F(DigestQueueTest, KnownIdsAreQueuedOnce) {
  bool quit = false;
  {
    DigestQueue q(500, 20000, 1, api_, ticks_, [&] { quit = true; });
    EXPECT_EQ(q.QueueQueryDigest(0x1234, 0, "", "find x"), QueueStatus::kQueued);
    EXPECT_EQ(q.QueueQueryDigest(0x1234, 0, "", "find x"), QueueStatus::kNotNeeded);
    EXPECT_EQ(q.QueueQueryDigest(0, 0, "", "find x"), QueueStatus::kNotNeeded);
    EXPECT_EQ(q.QueueQueryDigest(5, 0, "", ""), QueueStatus::kNotNeeded);
    EXPECT_EQ(q.String(), "queue[500]:1 lru[20000]:{4660}");
    TickUpload(1);
    ticks_.Close();
  }
  EXPECT_TRUE(quit);
  auto up = Uploads(1);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0], json::array({{{"id", "4660"}, {"created", 0}, {"type", ""},
                                 {"digest", "find x"}, {"tags", nullptr}}}));
}

TEST_F(DigestQueueTest, FullQueueDoesNotRememberTheId) {
  DigestQueue q(2, 100, 1, api_, ticks_);
  EXPECT_EQ(q.QueueQueryDigest(1, 0, "", "a"), QueueStatus::kQueued);
  EXPECT_EQ(q.QueueQueryDigest(2, 0, "", "b"), QueueStatus::kQueued);
  EXPECT_EQ(q.QueueQueryDigest(3, 0, "", "c"), QueueStatus::kQueueFull);
  TickUpload(1);
  EXPECT_EQ(q.QueueQueryDigest(3, 0, "", "c"), QueueStatus::kQueued);
  // Close: the next tick uploads what is held and ends the sender.
  q.Close();
  Tick();
  auto up = Uploads(2);
  EXPECT_EQ(up[0].size(), 2u);
  EXPECT_EQ(up[1][0]["id"], "3");
}

TEST_F(DigestQueueTest, SizeZeroDiscardsEveryDigest) {
  DigestQueue q(0, 100, 1, api_, ticks_);
  EXPECT_EQ(q.QueueQueryDigest(1, 0, "", "a"), QueueStatus::kQueueFull);
  Tick();
  EXPECT_EQ(q.QueueQueryDigest(1, 0, "", "a"), QueueStatus::kQueueFull);  // not remembered
  EXPECT_EQ(q.QueueQueryDigest(0, 0, "", "a"), QueueStatus::kNotNeeded);
  ticks_.Close();
}

TEST_F(DigestQueueTest, ObfuscationBlanksTheText) {
  DigestQueue q(10, 100, 2, api_, ticks_);
  EXPECT_EQ(q.QueueQueryDigest(9, 0, "", "find secret"), QueueStatus::kQueued);
  TickUpload(1);
  ticks_.Close();
  EXPECT_EQ(Uploads(1)[0][0]["digest"], "");
}

TEST_F(DigestQueueTest, BatchHalvesOnFailureAndDoublesAfterThreeFullSuccesses) {
  DigestQueue q(1000, 5000, 1, api_, ticks_);
  for (uint64_t id = 1; id <= 300; ++id) {
    ASSERT_EQ(q.QueueQueryDigest(id, 0, "", "d"), QueueStatus::kQueued);
  }
  // 300 held is not more than half of 1000: failures keep the backlog.
  for (int i = 0; i < 8; ++i) server_.Script({503, "Service Unavailable", "", {}});
  size_t n = 0;
  for (int i = 0; i < 8 + 7; ++i) TickUpload(++n);
  ticks_.Close();
  std::vector<size_t> sizes;
  for (const json& u : Uploads(n)) sizes.push_back(u.size());
  // Failures: 64 32 16 8 4 2 1 1; then successes of 1 until the third one
  // doubles the batch: 1 1 1, 2 2 2, 4.
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 32, 16, 8, 4, 2, 1, 1, 1, 1, 1, 2, 2, 2, 4}));
}

TEST_F(DigestQueueTest, FailedLargeBacklogIsForgotten) {
  DigestQueue q(500, 5000, 1, api_, ticks_);
  for (uint64_t id = 1; id <= 300; ++id) ASSERT_EQ(q.QueueQueryDigest(id, 0, "", "d"), QueueStatus::kQueued);
  server_.Script({500, "Internal Server Error", "", {}});
  TickUpload(1);
  // The sender has dropped the backlog once it takes the next tick; after
  // that, every id is offered afresh.
  Tick();
  EXPECT_EQ(q.QueueQueryDigest(300, 0, "", "d"), QueueStatus::kQueued);
  EXPECT_EQ(q.QueueQueryDigest(1, 0, "", "d"), QueueStatus::kQueued);
  ticks_.Close();
}

}  // namespace
}  // namespace nb::delivery

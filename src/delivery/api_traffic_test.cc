/*
 * Makes two real API calls against a test HTTP server, then runs GetApiTraffic on its own thread
 * and checks the samples that two ticks produce.
 */
#include "delivery/api_traffic.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "delivery/api_client.h"
#include "delivery/testing_http_server.h"

namespace nb::delivery {
namespace {

TEST(ApiTraffic, TotalsEveryTickGrowthOnlyWhenThereWasTraffic) {
  TestingHttpServer server;
  ApiClient api(server.BaseUri(), "t");
  // These two calls make the request count 2 in both the totals and the first growth points, and
  // they give the hosts and events areas their byte totals.
  ASSERT_TRUE(api.CheckIn(7, "a", {}).ok());
  ASSERT_TRUE(api.CreateEvent({}).ok());
  ApiStats st = api.GetStats();

  base::Chan<Sample> stats(4);
  base::Chan<tick::TimePoint> ticks(1);
  auto state = status::Start("GetApiTraffic");
  std::thread t([&] { GetApiTraffic(stats, 99, "nb-docdb-query", ticks, *state); });
  ASSERT_TRUE(ticks.Send(tick::TimePoint(std::chrono::seconds(1000))));
  auto first = stats.Recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(ticks.Send(tick::TimePoint(std::chrono::seconds(1001))));
  auto second = stats.Recv();
  ticks.Close();
  t.join();
  ASSERT_TRUE(second);

  // The agent name is scrubbed, so nb-docdb-query appears as nb_docdb_query in the prefix.
  const std::string p = "agents.nb_docdb_query.api.";
  std::map<std::string, Specimen> want = {
      {p + "total.req_count", {2, 'd'}},
      {p + "total.bytes_sent", {double(st.bytes_sent), 'd'}},
      {"agents.all.api.total.req_count", {2, 'c'}},
      {"agents.all.api.total.bytes_sent", {double(st.bytes_sent), 'c'}},
      {p + "hosts.bytes_sent", {double(st.bytes_by_area["hosts"]), 'd'}},
      {p + "events.bytes_sent", {double(st.bytes_by_area["events"]), 'd'}},
  };
  std::map<std::string, Specimen> got;
  for (const auto& [name, sp] : first->points) got.emplace(name, sp);
  EXPECT_EQ(first->host, 99u);
  EXPECT_EQ(first->timestamp, 1000u);
  EXPECT_EQ(got, want);
  // No calls happen between the ticks, so the second sample holds only the two totals and the two
  // area totals, four points.
  EXPECT_FALSE(second->points.contains("agents.all.api.total.req_count"));
  EXPECT_FALSE(second->points.contains("agents.all.api.total.bytes_sent"));
  EXPECT_EQ(second->points.size(), 4u);
  EXPECT_EQ(state->Get(), "OK");
}

}  // namespace
}  // namespace nb::delivery

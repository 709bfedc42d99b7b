/*
 * Tests the profile-spec parser, the snapshot kinds and the upload loop. Because Profile never
 * returns, the upload tests run it on detached threads against a local HTTP test server and check
 * only the requests that server records. The last test shows the one way Profile does return: a
 * bad spec.
 */
#include "shell/profiling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/testing_wait.h"
#include "delivery/testing_http_server.h"

namespace nb::shell {
namespace {

TEST(ProfilingTest, Spec) {
  struct Case {
    std::string spec;
    std::string error;  // empty: accepted
  };
  // Each refusal is checked by its exact text, including the duration parser's own message for
  // "cpu/soon".
  const Case cases[] = {
      {"cpu/30s", ""},
      {"heap/1m", ""},
      {"goroutine/10s", ""},
      {"threadcreate/1h", ""},
      {"heap", "prof: option 'heap' isn't type/duration"},
      {"cpu/1s/2s", "prof: option 'cpu/1s/2s' isn't type/duration"},
      {"cpu/soon", "prof: bad duration in option 'cpu/soon': time: invalid duration \"soon\""},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': not positive"},
      {"disk/10s", "prof: bad profile type in option 'disk/10s'"},
      {"mutex/10s", "prof: mutex profiles are not recorded by this build"},
  };
  for (const Case& c : cases) {
    auto r = ParseProfileSpec(c.spec);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.spec;
  }
  EXPECT_EQ(ParseProfileSpec("cpu/30s")->interval, std::chrono::seconds(30));
}

TEST(ProfilingTest, SnapshotsDescribeThisProcess) {
  std::atomic<bool> named{false};
  // The thread names itself and then waits on a condition that is never true. Only the stop that
  // the jthread's destructor requests at the end of the test ends the wait, so the thread is alive
  // for every snapshot.
  std::jthread thread([&](std::stop_token st) {
    pthread_setname_np(pthread_self(), "nbprofiled");
    named = true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, st, [] { return false; });  // until the test ends
  });
  // The snapshots are taken only once the name is set, or the listing could still show the
  // thread's old name.
  ASSERT_TRUE(base::WaitUntil([&] { return named.load(); }));
  // threadcreate lines end right after the name, and goroutine lines carry " state=" after it.
  EXPECT_NE(SnapshotProfile("threadcreate")->find(" nbprofiled\n"), std::string::npos);
  EXPECT_NE(SnapshotProfile("goroutine")->find(" nbprofiled state="), std::string::npos);
  EXPECT_NE(SnapshotProfile("heap")->find("<malloc version="), std::string::npos);
}

TEST(ProfilingTest, UploadsOneProfilePerIntervalAndGoesOnAfterAFailure) {
  // Profile never returns; what it uses lives as long as the process.
  static auto* server = new delivery::TestingHttpServer();
  // With a 500 scripted, seeing two requests shows that Profile kept uploading after a failed
  // send.
  server->Script({.code = 500, .reason = "Internal Server Error"});
  static auto api = std::make_shared<delivery::ApiClient>(server->BaseUri(), "token");
  // A 50 ms interval keeps the two uploads within a short wait.
  std::thread([] { (void)Profile(api, 42, "nb-docdb-query", "heap/50ms"); }).detach();
  auto reqs = server->WaitFor(2);
  ASSERT_GE(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v2/hosts/42/agents/nb-docdb-query/profiles/heap");
  }
}

TEST(ProfilingTest, ProcessorProfileIsUploaded) {
  static auto* server = new delivery::TestingHttpServer();
  static auto api = std::make_shared<delivery::ApiClient>(server->BaseUri(), "token");
  // The first request can only come once a 200 ms recording has run.
  std::thread([] { (void)Profile(api, 42, "nb-docdb-query", "cpu/200ms"); }).detach();
  auto reqs = server->WaitFor(1);
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v2/hosts/42/agents/nb-docdb-query/profiles/cpu");
  // The body is the profile's bytes as a JSON string; an empty profile
  // would be the two quotes alone.
  EXPECT_GT(reqs[0].Decoded().size(), 2u);
}

TEST(ProfilingTest, BadSpecEndsTheProfiler) {
  // A null api is enough here, because the spec fails to parse before the client is used.
  EXPECT_EQ(Profile(nullptr, 1, "a", "heap").message(), "prof: option 'heap' isn't type/duration");
}

}  // namespace
}  // namespace nb::shell

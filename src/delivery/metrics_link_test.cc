// The metrics-agent link against a peer written with Go's own gob package:
// samples out, server variables in, reconnection when the peer restarts.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "base/testing_wait.h"
#include "delivery/connect_metrics.h"
#include "delivery/gob.h"
#include "digest/process_settings.h"
#include "digest/testing_process_settings.h"
#include "mongo/server_variables.h"
#include "status/task_status.h"

namespace nb::delivery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBuild = fs::path(NB_BINARY_DIR) / "metrics_link";

// Builds the Go peer once per process, offline, with its cache in the build
// tree. ctest runs each case as its own process, several at a time, so every
// process builds into a private name and renames it into place: a peer that
// another case is running is never overwritten half-way.
const std::string& PeerBinary() {
  static const std::string bin = [] {
    fs::create_directories(kBuild);
    const std::string out = (kBuild / "peer").string();
    const std::string tmp = out + "." + std::to_string(getpid());
    const std::string cmd =
        "cd " + kBuild.string() +
        " && GOFLAGS=-mod=mod GOPROXY=off GOCACHE=" + (kBuild / "gocache").string() +
        " GOPATH=" + (kBuild / "gopath").string() + " go build -o " + tmp + " " + NB_SOURCE_DIR +
        "/src/delivery/metrics_link_peer.go && mv -f " + tmp + " " + out;
    return std::system(cmd.c_str()) == 0 ? out : std::string();
  }();
  return bin;
}

// The peer as a child process whose JSON lines we read.
class Peer {
 public:
  explicit Peer(const std::string& socket) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      execl(PeerBinary().c_str(), "peer", socket.c_str(), nullptr);
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Peer() {
    Kill();
    if (out_ >= 0) close(out_);
  }
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // The next JSON line, or null after the time-out.
  nlohmann::json Next(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return nlohmann::json::parse(line, nullptr, false);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return nullptr;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Skips lines until one has `key`.
  nlohmann::json NextWith(const std::string& key) {
    for (;;) {
      nlohmann::json j = Next();
      if (j.is_null() || j.contains(key)) return j;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

QuerySample FullSample() {
  QuerySample s;
  s.query = 0xfedcba9876543210ull;
  s.database = "shop";
  s.user = "bob";
  s.origin = "10.0.0.7:41000";
  s.application_name = "app";
  s.host = 7;
  s.ts = 1700000000;
  s.latency = 0.25;
  s.text = std::string("{\"find\":\"orders\"}\0\xff", 19);
  s.truncated = true;
  s.sample_error = "E11000";
  s.sample_warnings = 3;
  s.plan = "COLLSCAN";
  s.failed_rules = {{"r1", "slow"}, {"r2", ""}};
  s.explain_error = ExplainError{-5, "x", "failed"};
  s.connection_id = "c1";
  s.internal = {{"bson", std::string("\x05\x00\x00\x00\x00", 5)}, {"find", "\x01"}};
  s.text_empty_reason = "";
  return s;
}

std::string B64(std::string_view s) { return base::Base64(s); }

class MetricsLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(PeerBinary().empty()) << "go build of the peer failed";
    // A Unix socket path holds at most 107 bytes, and the build tree may sit
    // deep: the run directory goes under /tmp.
    char tmpl[] = "/tmp/nb-link-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    opts_.run_dir = dir_.string();
    opts_.host = 7;
    fs::create_directories(fs::path(MetricsSocketPath(opts_)).parent_path());
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
  MetricsLinkOptions opts_;
};

TEST_F(MetricsLinkTest, SamplesReachAGoPeerAndServerVariablesComeBack) {
  const digest::testing::ScopedProcessSettings restores_the_threshold;
  EXPECT_EQ(MetricsSocketPath(opts_), dir_.string() + "/nb-docdb-metrics_7/ipc");
  auto peer = std::make_unique<Peer>(MetricsSocketPath(opts_));
  ASSERT_TRUE(peer->NextWith("ready").contains("ready"));

  base::Chan<QuerySample> samples(102);
  base::Chan<bool> quit(1);
  mongo::ServerVariableQueue vars(mongo::kServerVariableQueueCapacity);
  ExitRequestHolder holder;
  std::thread link([&] { ConnectToMetrics(&samples, &quit, opts_, &vars, holder); });

  // Only the record with a non-zero type is passed on; applying it moves the
  // slow threshold.
  std::optional<mongo::MetricAgentData> d = vars.Recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Type, 1);
  EXPECT_EQ(d->Name, "slowOpThresholdMs");
  EXPECT_EQ(d->Value, "250");
  mongo::ApplyMetricAgentData(*d);
  EXPECT_EQ(digest::SlowQueryThreshold(), 250ms);

  ASSERT_TRUE(samples.Send(FullSample()));
  nlohmann::json got = peer->NextWith("Query");
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["Query"].get<uint64_t>(), 0xfedcba9876543210ull);
  EXPECT_EQ(got["Database"], "shop");
  EXPECT_EQ(got["User"], "bob");
  EXPECT_EQ(got["Origin"], "10.0.0.7:41000");
  EXPECT_EQ(got["ApplicationName"], "app");
  EXPECT_EQ(got["Host"], 7);
  EXPECT_EQ(got["Ts"], 1700000000);
  EXPECT_EQ(got["Latency"], 0.25);
  EXPECT_EQ(got["Text"], B64(FullSample().text));
  EXPECT_EQ(got["Truncated"], true);
  EXPECT_EQ(got["SampleError"], "E11000");
  EXPECT_EQ(got["SampleWarnings"], 3);
  EXPECT_EQ(got["Plan"], "COLLSCAN");
  EXPECT_EQ(got["FailedRules"],
            nlohmann::json::parse(R"([{"Id":"r1","Message":"slow"},{"Id":"r2","Message":""}])"));
  EXPECT_EQ(got["ExplainError"],
            nlohmann::json::parse(R"({"Code":-5,"CodeStr":"x","Message":"failed"})"));
  EXPECT_EQ(got["ConnectionId"], "c1");
  EXPECT_EQ(got["Internal"]["bson"], B64(std::string("\x05\x00\x00\x00\x00", 5)));
  EXPECT_EQ(got["Internal"]["find"], B64("\x01"));
  EXPECT_EQ(got["TextEmptyReason"], "");

  // A sample with every field at its zero value still arrives whole.
  ASSERT_TRUE(samples.Send(QuerySample{}));
  got = peer->NextWith("Query");
  EXPECT_EQ(got["Query"], 0);
  EXPECT_TRUE(got["Plan"].is_null());
  EXPECT_TRUE(got["ExplainError"].is_null());

  // The peer restarts: the link dials again and the conversation resumes.
  peer->Kill();
  peer = std::make_unique<Peer>(MetricsSocketPath(opts_));
  ASSERT_TRUE(peer->NextWith("ready").contains("ready"));
  ASSERT_TRUE(vars.Recv());  // the new connection's server variables
  QuerySample again;
  again.query = 42;
  got = nullptr;
  // A sample written into the dead connection is lost; keep offering until
  // the new peer has one.
  for (int i = 0; i < 50 && got.is_null(); ++i) {
    ASSERT_TRUE(samples.Send(again));
    got = peer->Next(200ms);
    while (!got.is_null() && !got.contains("Query")) got = peer->Next(200ms);
  }
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["Query"], 42);

  // Closing the sample queue stops the link, which then reports on quit.
  samples.Close();
  EXPECT_TRUE(quit.Recv());
  link.join();
  EXPECT_EQ(status::Table().Get("connectToMetrics"), status::kExitedOk);
}

TEST_F(MetricsLinkTest, ExitRequestStopsALinkThatCannotDial) {
  base::Chan<bool> quit(1);
  ExitRequestHolder holder;
  std::thread link([&] { ConnectToMetrics(nullptr, &quit, opts_, nullptr, holder); });
  ASSERT_TRUE(base::WaitUntil([&] { return holder.Get() != nullptr; }));
  EXPECT_TRUE(
      base::WaitUntil([] { return status::Table().Get("connectToMetrics") == status::kError; }));
  holder.Get()->Close();
  EXPECT_TRUE(quit.Recv());
  link.join();
}

}  // namespace
}  // namespace nb::delivery

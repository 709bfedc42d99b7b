/*
 * Tests the task-status table and the check-in states built on it. Each test uses its own
 * TaskStatusTable rather than the process-wide one, so records from other tests cannot mix in.
 */
#include "status/task_status.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing_wait.h"
#include "status/state.h"

namespace nb::status {
namespace {

using namespace std::chrono_literals;

TEST(TaskStatusTable, ExitedTakesTheFormOfThePreviousStatus) {
  struct Case {
    std::vector<std::string_view> before;  // statuses updated first, in order
    std::string_view stored;
  };
  // Each case applies the statuses in order to a fresh table and then exits. A second exit after
  // ExitedOK or ExitedWarn keeps that form, while after Error the result stays Exited.
  const Case cases[] = {
      {{}, kExitedOk},        {{kStarted}, kExitedOk},
      {{kOk}, kExitedOk},     {{kStarted, kExited}, kExitedOk},  // stored ExitedOK, exits again
      {{kWarn}, kExitedWarn}, {{kWarn, kExited}, kExitedWarn},
      {{kError}, kExited},    {{kUnfinished}, kExited},
      {{kTimeout}, kExited},  {{kError, kExited}, kExited},
  };
  for (const Case& c : cases) {
    TaskStatusTable table;
    for (std::string_view s : c.before) table.Update("task", s, "x");
    std::string last = c.before.empty() ? "none" : std::string(c.before.back());
    EXPECT_EQ(table.Update("task", kExited, ""), c.stored) << "after " << last;
    EXPECT_EQ(table.Get("task"), c.stored);
  }
}

TEST(TaskStatusTable, SnapshotKeepsEveryRecordAndSerialisesWithItsKeys) {
  TaskStatusTable table;
  // before is taken ahead of the first write, so the record's timestamp can be bounded from both
  // sides.
  base::Ts before = base::Now();
  table.Update("b", kWarn, "queue full");
  table.Update("a", kStarted, "");
  table.Update("a", kExited, "");
  // Snapshot orders by name, so "a" comes first even though "b" was written first.
  std::vector<AgentTaskStatus> all = table.Snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "a");
  EXPECT_EQ(all[0].status, kExitedOk);
  EXPECT_EQ(all[1].name, "b");
  EXPECT_EQ(all[1].event, "queue full");
  EXPECT_GE(all[1].ts, before);
  EXPECT_LE(all[1].ts, base::Now());

  nlohmann::json j = all[1];
  EXPECT_EQ(j, nlohmann::json::parse(R"({"name":"b","status":"Warn","event":"queue full","ts":)" +
                                     std::to_string(all[1].ts) + "}"));
}

TEST(CheckinState, OperationsStoreTheirStatusAndEvent) {
  struct Case {
    const char* what;
    std::function<void(State&)> op;
    std::string_view status;
    std::string_view event;
  };
  const Case cases[] = {
      {"Ok", [](State& s) { s.Ok(); }, kOk, ""},
      {"Warn", [](State& s) { s.Warn("slow"); }, kWarn, "slow"},
      {"Error", [](State& s) { s.Error("broken"); }, kError, "broken"},
      {"Unfinished", [](State& s) { s.Unfinished("later"); }, kUnfinished, "later"},
      {"CondOk(true)", [](State& s) { s.CondOk(true); }, kOk, ""},
      {"CondOk(false)", [](State& s) { s.CondOk(false); }, kError, ""},
  };
  for (const Case& c : cases) {
    TaskStatusTable table;
    auto state = Start("task", table);
    EXPECT_EQ(table.Get("task"), kStarted);
    std::vector<std::string> seen;
    state->Subscribe([&](std::string_view s) { seen.emplace_back(s); });
    // Every case starts from "Warn" with an event, so the checks show that the operation replaced
    // both the status and the event.
    state->Warn("earlier");
    c.op(*state);
    auto records = table.Snapshot();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, c.status) << c.what;
    EXPECT_EQ(records[0].event, c.event) << c.what;
    EXPECT_EQ(state->Get(), c.status) << c.what;
    // The last status passed to the callback must match what the table holds.
    EXPECT_EQ(seen.back(), c.status) << c.what;
    EXPECT_EQ(state->Name(), "task");
  }
}

TEST(CheckinState, ExitKeepsWhatTheTaskLastReported) {
  TaskStatusTable table;
  auto warned = Start("warned", table);
  warned->Warn("w");
  warned->Exit();
  auto failed = Start("failed", table);
  failed->Error("e");
  failed->Exit();
  auto fine = Start("fine", table);
  fine->Exit();
  EXPECT_EQ(table.Get("warned"), kExitedWarn);
  EXPECT_EQ(table.Get("failed"), kExited);
  EXPECT_EQ(table.Get("fine"), kExitedOk);
}

TEST(CheckinState, ExitWhileAnExceptionUnwindsRecordsAnErrorFirst) {
  TaskStatusTable table;
  auto state = Start("task", table);
  state->Ok();
  std::vector<std::string> seen;
  state->Subscribe([&](std::string_view s) { seen.emplace_back(s); });
  EXPECT_THROW(
      {
        ExitAtScopeEnd guard(*state);
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  // The guard's Exit during unwinding makes two changes: "Error", then "Exited", which is the
  // exited form that "Error" leads to.
  EXPECT_EQ(seen, (std::vector<std::string>{"Error", "Exited"}));
  EXPECT_EQ(table.Get("task"), kExited);

  // Without an exception the same guard leaves "ExitedOK" after "Started".
  auto normal = Start("normal", table);
  { ExitAtScopeEnd guard(*normal); }
  EXPECT_EQ(table.Get("normal"), kExitedOk);
}

TEST(CheckinStateDeathTest, AChangeAfterExitStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TaskStatusTable table;
  auto state = Start("late", table);
  state->Exit();
  // The expected text is what Change logs, with the status and the name, just before it aborts.
  EXPECT_DEATH(state->Ok(), "checkin OK for exited late");
}

TEST(CheckinState, WatcherStoresTimeoutUntilTheNextChange) {
  TaskStatusTable table;
  auto state = StartWithTimeout("slow", 20ms, table);
  // Waits for the watcher without asserting on how long it takes.
  auto wait_for = [&](std::string_view status) {
    // The result of WaitUntil is not used; what the test checks is the status read afterwards.
    base::WaitUntil([&] { return table.Get("slow") == status; });
    return table.Get("slow");
  };
  EXPECT_EQ(wait_for(kTimeout), kTimeout);
  // After Ok the next time-out is due 20 ms after this change, so seeing "Timeout" again shows
  // that the watcher restarted its count.
  state->Ok();
  EXPECT_EQ(table.Get("slow"), kOk);
  EXPECT_EQ(wait_for(kTimeout), kTimeout);
  // Exiting after "Timeout" stores "Exited", and it also ends the watcher.
  state->Exit();
  EXPECT_EQ(table.Get("slow"), kExited);  // a timed-out task that exits is not a clean exit
}

}  // namespace
}  // namespace nb::status

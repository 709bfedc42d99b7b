#include "tick/ticker.h"

#include <gtest/gtest.h>

#include "tick/testing_clock.h"

namespace nb::tick {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TimePoint At(std::chrono::milliseconds ms) { return TimePoint(ms); }

// A ticker on a fake clock with no aligned first tick, and a probe that
// reads every tick: once the probe has a tick, its delivery is complete
// (the probe's name sorts last and delivery runs under the ticker's lock).
class TickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ticker_ = Ticker::New(1s, -1ns, clock_);
    probe_ = ticker_->Subscribe("~probe");
    probe_->C();
    clock_->Open();
  }

  // Delivers tick number n (its time is n seconds).
  void Tick(int n) {
    clock_->Fire(At(std::chrono::seconds(n)));
    ASSERT_EQ(probe_->C().Recv(), At(std::chrono::seconds(n)));
  }
  // Ticks 1..n for `sub`, reading when read(i) is true; returns what it read.
  std::vector<int> Run(Subscriber& sub, int n, const std::function<bool(int)>& read) {
    std::vector<int> got;
    TimePoint t;
    for (int i = 1; i <= n; ++i) {
      Tick(i);
      if (read(i) && sub.C().TryRecv(t) == base::RecvStatus::kValue) {
        got.push_back(static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()));
      }
    }
    return got;
  }

  std::shared_ptr<TestingClock> clock_ =
      std::make_shared<TestingClock>(At(1000ms), TestingClock::Timers::kHeld);
  std::shared_ptr<Ticker> ticker_;
  std::unique_ptr<Subscriber> probe_;
};

TEST(TickerAlignment, FirstTickComesAtTheAlignedTimeThenTheTimerTicks) {
  struct Case {
    std::chrono::milliseconds now, period, offset;
    nanoseconds want_sleep;  // -1: no sleep
  };
  const Case cases[] = {
      {1'700'000'000'300ms, 1s, 1s, 700ms},  // the agent's ticker: next whole second
      {1'700'000'000'300ms, 1s, 0s, 700ms},
      {1'700'000'000'000ms, 1s, 0s, -1ns},  // already on the second
      {1'700'000'000'000ms, 1s, 1s, 1s},    // an offset of a whole period never matches
      {1'700'000'000'100ms, 1s, 250ms, 150ms},
      {1'700'000'000'600ms, 1s, 250ms, 650ms},
      {1'700'000'000'600ms, 5s, 2s, 1400ms},
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<TestingClock>(At(c.now), TestingClock::Timers::kHeld);
    auto ticker = Ticker::New(c.period, c.offset, clock);
    auto sub = ticker->Subscribe("s");
    base::Chan<TimePoint>& ch = sub->C();
    clock->Open();
    TimePoint aligned = At(c.now);
    if (c.want_sleep > 0ns)
      aligned += std::chrono::duration_cast<TimePoint::duration>(c.want_sleep);
    EXPECT_EQ(ch.Recv(), aligned) << c.now.count();
    EXPECT_EQ(clock->slept(), c.want_sleep) << c.now.count();
    EXPECT_EQ(clock->timer_period(), c.period);
    clock->Fire(At(c.now + 10s));
    EXPECT_EQ(ch.Recv(), At(c.now + 10s));  // later ticks carry the timer's time
    ticker->Stop();
    EXPECT_EQ(ch.Recv(), std::nullopt);  // the stopped loop closes every queue
  }
}

TEST(TickerAlignment, NegativeOffsetNeitherAlignsNorTicksAtOnce) {
  auto clock = std::make_shared<TestingClock>(At(1'700'000'000'300ms), TestingClock::Timers::kHeld);
  auto ticker = Ticker::New(1s, -1ns, clock);
  auto sub = ticker->Subscribe("s");
  base::Chan<TimePoint>& ch = sub->C();
  clock->Open();
  clock->Fire(At(5s));
  EXPECT_EQ(ch.Recv(), At(5s));
  EXPECT_EQ(clock->slept(), -1ns);
}

TEST_F(TickerTest, SlowSubscriberLosesStaleTicksAndTheyAreCounted) {
  auto every_third = ticker_->Subscribe("every-third");
  every_third->C();
  auto never = ticker_->Subscribe("never-reads");
  never->C();
  std::vector<int> got = Run(*every_third, 9, [](int i) { return i % 3 == 0; });
  EXPECT_EQ(got, (std::vector<int>{3, 6, 9}));  // always the newest tick
  EXPECT_EQ(ticker_->Dropped(), 6 + 8);
  auto details = ticker_->DroppedDetails();
  EXPECT_EQ(details["every-third"], 6);
  EXPECT_EQ(details["never-reads"], 8);
  EXPECT_EQ(details["~probe"], 0);
  EXPECT_EQ(details["ticker"], 14);
}

TEST_F(TickerTest, TicksGoOnlyToSubscribersThatAskedForTheirQueue) {
  auto idle = ticker_->Subscribe("idle");
  Tick(1);
  Tick(2);
  EXPECT_EQ(ticker_->DroppedDetails()["idle"], 0);
  idle->C();
  EXPECT_EQ(Run(*idle, 1, [](int) { return true; }), std::vector<int>{1});
}

TEST_F(TickerTest, SameNameReplacesTheOldSubscriberAndKeepsItsDrops) {
  auto first = ticker_->Subscribe("task");
  first->C();
  Tick(1);
  Tick(2);  // one drop
  auto second = ticker_->Subscribe("task");
  EXPECT_TRUE(first->C().Closed());
  EXPECT_EQ(ticker_->DroppedDetails()["task"], 1);
  first->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("task"));
  second->C();
  Tick(3);
  Tick(4);
  EXPECT_EQ(ticker_->DroppedDetails()["task"], 2);
  first.reset();  // destroying the old handle leaves the new entry alone too
  EXPECT_TRUE(ticker_->IsSubscribed("task"));
  second.reset();  // destroying a handle unsubscribes
  EXPECT_FALSE(ticker_->IsSubscribed("task"));
}

TEST_F(TickerTest, FinishClosesOnceStoppedAndEverySubscriberIsGone) {
  auto a = ticker_->Subscribe("a");
  auto dry = ticker_->DrySubscribe("dry");
  EXPECT_TRUE(dry->C().Closed());  // a dry subscriber never gets a tick
  EXPECT_TRUE(ticker_->IsSubscribed("dry"));
  EXPECT_EQ(ticker_->DroppedDetails().count("dry"), 1u);
  probe_->Unsubscribe();

  EXPECT_FALSE(ticker_->Stopped());
  ticker_->Stop();
  EXPECT_TRUE(ticker_->Stopped());
  EXPECT_TRUE(ticker_->StopCh().Closed());
  EXPECT_EQ(a->C().Recv(), std::nullopt);  // closed by the loop's end
  auto late = ticker_->Subscribe("late");
  EXPECT_TRUE(late->C().Closed());

  a->Unsubscribe();
  late->Unsubscribe();
  EXPECT_FALSE(ticker_->FinishCh().Closed());  // the dry one still counts
  dry->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().Closed());
}

TEST_F(TickerTest, StopWithoutSubscribersFinishesAtOnce) {
  probe_->Unsubscribe();
  ticker_->Stop();
  EXPECT_TRUE(ticker_->FinishCh().Closed());
}

TEST_F(TickerTest, NukeClosesTheQueueButKeepsTheName) {
  auto sub = ticker_->Subscribe("s");
  sub->C();
  sub->Nuke();
  EXPECT_TRUE(sub->C().Closed());
  EXPECT_TRUE(ticker_->IsSubscribed("s"));
  EXPECT_FALSE(sub->NukedByDroppedRate());
}

TEST_F(TickerTest, NukeOnDroppedRate) {
  struct Case {
    int percent;
    std::function<bool(int)> read;
    int ticks;
    int nuked_at;  // first tick that finds the queue closed; 0: never
  };
  auto every_other = [](int i) { return i % 2 == 0; };
  const Case cases[] = {
      // Reading every other tick delivers 50%: outcomes alternate 1,0 from
      // tick 1; the loss at tick 32 is the first after 31 recorded outcomes.
      {40, every_other, 80, 32},
      {50, every_other, 80, 0},  // exactly 50% is enough
      {0, every_other, 80, 0},   // watch off
      {100, every_other, 80, 0},
      {90, [](int) { return false; }, 80, 0},  // one run of losses records one 0
  };
  for (const Case& c : cases) {
    auto sub = ticker_->Subscribe("s");
    sub->NukeOnDroppedRate(c.percent);
    sub->C();
    int closed_at = 0;
    for (int i = 1; i <= c.ticks && closed_at == 0; ++i) {
      Tick(i);
      if (sub->C().Closed()) closed_at = i;
      TimePoint t;
      if (c.read(i)) (void)sub->C().TryRecv(t);
    }
    EXPECT_EQ(closed_at, c.nuked_at) << c.percent;
    EXPECT_EQ(sub->NukedByDroppedRate(), c.nuked_at != 0) << c.percent;
    sub->Unsubscribe();
  }
}

TEST_F(TickerTest, SetPeriodSkipsTicksByPhase) {
  struct Case {
    int period, phase;
    std::vector<int> got;
  };
  const Case cases[] = {
      {5, 2, {3, 8, 13}},  // two skipped, then every fifth
      {5, 0, {5, 10, 15}},
      {5, 4, {1, 6, 11}},
      {5, 7, {1, 6, 11}},  // phase out of range: the next tick
      {1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {0, 0, {}},  // no more ticks
  };
  for (const Case& c : cases) {
    auto sub = ticker_->Subscribe("s");
    sub->C();
    sub->SetPeriod(c.period, c.phase);
    EXPECT_EQ(Run(*sub, 15, [](int) { return true; }), c.got) << c.period << "," << c.phase;
    EXPECT_EQ(ticker_->DroppedDetails()["s"], 0);
    sub->Unsubscribe();
  }
}

TEST_F(TickerTest, SetPeriodTakesBackAWaitingTickAsOneToSkip) {
  auto sub = ticker_->Subscribe("s");
  sub->C();
  Tick(1);               // waiting, unread
  sub->SetPeriod(3, 0);  // 2 to skip, less the tick taken back
  EXPECT_EQ(sub->C().Len(), 0u);
  EXPECT_EQ(Run(*sub, 6, [](int) { return true; }), (std::vector<int>{2, 5}));
}

TEST_F(TickerTest, StopsWhenTheContextEnds) {
  std::stop_source source;
  ticker_->WithContext(source.get_token());
  EXPECT_FALSE(ticker_->Stopped());
  source.request_stop();
  EXPECT_TRUE(ticker_->Stopped());
  EXPECT_EQ(probe_->C().Recv(), std::nullopt);
}

TEST(TickerSystemClock, TicksAndStops) {
  auto ticker = Ticker::New(5ms, 0ns);
  auto sub = ticker->Subscribe("s");
  base::Chan<TimePoint>& ch = sub->C();
  ASSERT_TRUE(ch.Recv());
  ASSERT_TRUE(ch.Recv());
  ticker->Stop();
  while (ch.Recv()) {
  }
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().Closed());
}

}  // namespace
}  // namespace nb::tick

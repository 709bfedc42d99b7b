/*
 * Tests the bounded channel Chan<T> and the Select helpers: close semantics, the capacity-zero
 * hand-over, deadline variants, batch send and receive, Select fairness and a many-thread stress
 * run. Tests that need a thread parked inside a channel call use the local Thread wrapper. It
 * records the thread's kernel id so that WaitUntilBlocked can see the thread sleeping before the
 * main thread acts, which replaces timing guesses with an observed state. Order and count checks
 * rely on FIFO delivery and on Close letting queued values drain before receivers see the close.
 */
#include "base/chan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/testing_wait.h"

namespace nb::base {
namespace {

using namespace std::chrono_literals;

// A thread running `body` whose blocking a test can wait for.
class Thread {
 public:
  // The body lambda captures this. tid_ is declared before thread_, so it is already 0 when the
  // thread starts and stores its id. The atomic member also makes Thread neither copyable nor
  // movable, so the captured pointer stays valid.
  template <typename F>
  explicit Thread(F body)
      : thread_([this, body] {
          // The id is published before body runs, so Blocked can find the thread even if body
          // blocks at once.
          tid_ = gettid();
          body();
        }) {}
  // True once the thread sleeps in a wait (a channel operation that cannot go on).
  bool Blocked() const {
    // First waits for the thread to have stored its id, where 0 means not yet started, then for
    // that id to be blocked. The result is false if either wait returns false.
    return WaitUntil([&] { return tid_.load() != 0; }) && WaitUntilBlocked(tid_.load());
  }
  void join() { thread_.join(); }

 private:
  // Stays 0 until the thread starts; a Linux thread id is never 0.
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

// With capacity 3 and two values queued, Send fails right after Close even though there is room.
// Both queued values still come out in order before Recv reports the close as nullopt and TryRecv
// as kClosed.
TEST(Chan, CloseLetsReceiversDrainThenSeeClose) {
  Chan<int> ch(3);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  ch.Close();
  EXPECT_FALSE(ch.Send(3));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  int v;
  EXPECT_EQ(ch.TryRecv(v), RecvStatus::kClosed);
}

// One thread is parked on a full channel and one on an empty one. Each Close must wake the thread
// parked on that channel and make its call fail, while the value already queued in full is kept.
TEST(Chan, CloseWakesBlockedSendersAndReceivers) {
  Chan<int> full(1);
  ASSERT_TRUE(full.Send(0));
  Chan<int> empty(1);
  std::atomic<int> send_result{-1};
  std::atomic<int> recv_result{-1};
  Thread sender([&] { send_result = full.Send(1) ? 1 : 0; });
  Thread receiver([&] { recv_result = empty.Recv().has_value() ? 1 : 0; });
  ASSERT_TRUE(sender.Blocked() && receiver.Blocked());
  full.Close();
  empty.Close();
  sender.join();
  receiver.join();
  EXPECT_EQ(send_result, 0);
  EXPECT_EQ(recv_result, 0);
  EXPECT_EQ(full.Recv(), 0);  // what was queued before the close still drains
}

// With capacity 0 nothing is stored. TrySend succeeds only if a receiver is already waiting, and
// Send returns only after a Recv has taken its value.
TEST(Chan, CapacityZeroIsAHandOver) {
  Chan<int> ch(0);
  int v;
  EXPECT_FALSE(ch.TrySend(1));  // nobody waiting
  EXPECT_EQ(ch.TryRecv(v), RecvStatus::kEmpty);
  std::atomic<bool> returned{false};
  Thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    returned = true;
  });
  ASSERT_TRUE(sender.Blocked());
  EXPECT_FALSE(returned);  // still waiting for a receiver
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(returned);
  // The hand-over left nothing queued.
  EXPECT_EQ(ch.Len(), 0u);
}

// A sender parked in a hand-over fails when the channel closes. Its value was never queued, so the
// receiver sees the close at once.
TEST(Chan, HandOverFailsWhenClosedBeforeTaken) {
  Chan<int> ch(0);
  std::atomic<int> result{-1};
  Thread sender([&] { result = ch.Send(1) ? 1 : 0; });
  ASSERT_TRUE(sender.Blocked());
  ch.Close();
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

// soon is shared by both RecvUntil calls. By the second one it has passed, because SendUntil
// waited out its own later deadline, yet a ready value still returns kValue.
TEST(Chan, TimedOperations) {
  Chan<int> ch(1);
  int v = 0;
  auto soon = std::chrono::steady_clock::now() + 10ms;
  EXPECT_EQ(ch.RecvUntil(v, soon), RecvStatus::kEmpty);
  ASSERT_TRUE(ch.Send(1));
  // The one slot holds 1, so this send waits 10ms and fails.
  EXPECT_FALSE(ch.SendUntil(2, std::chrono::steady_clock::now() + 10ms));
  EXPECT_EQ(ch.RecvUntil(v, soon), RecvStatus::kValue);
  EXPECT_EQ(v, 1);
}

// For each capacity, including 0, a sender mixes single Sends with SendAll runs, and the receiver
// takes RecvAll batches. Every batch must be non-empty, no larger than the capacity (1 for a
// hand-over), and in order overall.
TEST(Chan, BatchesKeepOrderAndCapacity) {
  for (size_t cap : {size_t{0}, size_t{1}, size_t{3}, size_t{64}}) {
    Chan<int> ch(cap);
    constexpr int kValues = 2000;
    std::thread sender([&] {
      std::vector<int> run;
      int next = 0;
      // len % 9 + 1 cycles through 1..9; from 9 it gives 0 + 1 = 1. The last run is cut short once
      // next reaches kValues.
      for (size_t len = 1; next < kValues; len = len % 9 + 1) {
        run.clear();
        for (size_t i = 0; i < len && next < kValues; ++i) run.push_back(next++);
        // Runs of length 3, 6 and 9 go through single Sends.
        if (len % 3 == 0) {  // single sends mixed with the runs
          for (int v : run) ASSERT_TRUE(ch.Send(v));
        } else {
          ASSERT_EQ(ch.SendAll(run), run.size());
        }
      }
      ch.Close();
    });
    std::vector<int> batch = {-1};  // RecvAll replaces what was there
    int expected = 0;
    // RecvAll returns false once the channel is closed and drained, leaving batch empty.
    while (ch.RecvAll(batch)) {
      ASSERT_FALSE(batch.empty());
      // std::max gives 1 for cap 0, since a hand-over passes one value at a time.
      EXPECT_LE(batch.size(), std::max<size_t>(cap, 1)) << "capacity " << cap;
      for (int v : batch) ASSERT_EQ(v, expected++) << "capacity " << cap;
    }
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(expected, kValues) << "capacity " << cap;
    sender.join();
  }
}

TEST(Chan, TrySendSomeQueuesThePrefixThatFits) {
  Chan<int> ch(3);
  ASSERT_TRUE(ch.Send(0));
  const std::vector<int> run = {1, 2, 3, 4};
  // One of three slots is taken, so the prefix 1, 2 fits and 2 is returned; the next call finds no
  // room and returns 0.
  EXPECT_EQ(ch.TrySendSome(run), 2u);
  EXPECT_EQ(ch.TrySendSome(run), 0u);
  std::vector<int> got;
  EXPECT_EQ(ch.TryRecvAll(got), RecvStatus::kValue);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  // On an empty channel TryRecvAll also clears got.
  EXPECT_EQ(ch.TryRecvAll(got), RecvStatus::kEmpty);
  EXPECT_TRUE(got.empty());
  ch.Close();
  // After Close nothing is queued, even with free room.
  EXPECT_EQ(ch.TrySendSome(run), 0u);
  EXPECT_EQ(ch.TryRecvAll(got), RecvStatus::kClosed);

  // A hand-over takes one value per waiting receiver.
  Chan<int> hand(0);
  // No receiver is waiting yet, so nothing is handed over.
  EXPECT_EQ(hand.TrySendSome(run), 0u);
  std::optional<int> received;
  // The yield loop below retries until this receiver is parked; then only the first value of run,
  // 1, is taken.
  std::thread receiver([&] { received = hand.Recv(); });
  while (hand.TrySendSome(run) == 0) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(received, 1);
}

TEST(Chan, SendAllStopsAtClose) {
  // Waiting for room: what was queued before the close still drains.
  Chan<int> ch(2);
  // 99 marks that SendAll has not returned yet.
  std::atomic<size_t> sent{99};
  Thread sender([&] { sent = ch.SendAll(std::vector<int>{1, 2, 3, 4, 5}); });
  ASSERT_TRUE(sender.Blocked());
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(sent, 99u);  // still waiting for room
  ch.Close();
  sender.join();
  // SendAll returns the count queued before the close: 1 and 2; the rest were refused.
  EXPECT_EQ(sent, 2u);
  std::vector<int> got;
  EXPECT_TRUE(ch.RecvAll(got));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  // Closed and drained, so RecvAll gives false.
  EXPECT_FALSE(ch.RecvAll(got));

  // A hand-over run returns once every value was taken, or counts those taken.
  for (bool close_early : {false, true}) {
    Chan<int> hand(0);
    Thread run([&] { sent = hand.SendAll(std::vector<int>{7, 8, 9}); });
    EXPECT_EQ(hand.Recv(), 7);
    if (close_early) {
      ASSERT_TRUE(run.Blocked());  // handing 8 over
      hand.Close();
    } else {
      EXPECT_EQ(hand.Recv(), 8);
      EXPECT_EQ(hand.Recv(), 9);
    }
    run.join();
    // Only 7 was taken before the close, so the count is 1. A refused 8 is not stored, so Len is 0
    // in both cases.
    EXPECT_EQ(sent, close_early ? 1u : 3u);
    EXPECT_EQ(hand.Len(), 0u);
  }
}

// SelectOrDefault returns -1 when no case is ready, and Select returns the index of the case that
// fired. A receive on a closed, empty channel is ready and reports through its ok pointer.
TEST(Select, DefaultAndClosedCases) {
  Chan<int> a(1), b(1);
  int va = 0, vb = 0;
  bool ok = true;
  EXPECT_EQ(SelectOrDefault({SelectCase::Recv(a, &va), SelectCase::Recv(b, &vb)}), -1);
  ASSERT_TRUE(b.Send(5));
  EXPECT_EQ(Select({SelectCase::Recv(a, &va), SelectCase::Recv(b, &vb)}), 1);
  EXPECT_EQ(vb, 5);
  a.Close();
  // a is closed and empty and b is empty, so only case 0 can fire, with ok set to false.
  EXPECT_EQ(Select({SelectCase::Recv(a, &va, &ok), SelectCase::Recv(b, &vb)}), 0);
  EXPECT_FALSE(ok);
}

// The sender waits until the main thread sleeps inside Select, so Select must be woken by a later
// Send. Since a has capacity 0, that Send completes only when the selecting receiver takes 9.
TEST(Select, WakesOnLaterSendAndTimesOut) {
  Chan<int> a(0), b(4);
  int va = 0, vb = 0;
  const pid_t selecting = gettid();
  std::thread sender([&] {
    EXPECT_TRUE(WaitUntilBlocked(selecting));
    a.Send(9);
  });
  EXPECT_EQ(Select({SelectCase::Recv(a, &va), SelectCase::Recv(b, &vb)}), 0);
  EXPECT_EQ(va, 9);
  sender.join();
  // With no sender, a hand-over receive never becomes ready, so SelectUntil returns -1 at its
  // deadline.
  EXPECT_EQ(SelectUntil({SelectCase::Recv(a, &va)}, std::chrono::steady_clock::now() + 10ms), -1);
}

TEST(Select, RecvAllCaseTakesEveryQueuedValue) {
  Chan<int> a(8), b(1);
  std::vector<int> batch;
  int vb = 0;
  bool ok = false;
  const pid_t selecting = gettid();
  std::thread sender([&] {
    EXPECT_TRUE(WaitUntilBlocked(selecting));
    a.SendAll(std::vector<int>{1, 2, 3});
  });
  EXPECT_EQ(Select({SelectCase::RecvAll(a, &batch, &ok), SelectCase::Recv(b, &vb)}), 0);
  sender.join();
  EXPECT_TRUE(ok);
  // SendAll queued the three under one lock: the one wake-up finds them all.
  EXPECT_EQ(batch, (std::vector<int>{1, 2, 3}));
  a.Close();
  // On a closed, empty channel the RecvAll case fires with ok false and clears batch.
  EXPECT_EQ(Select({SelectCase::RecvAll(a, &batch, &ok), SelectCase::Recv(b, &vb)}), 0);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(batch.empty());
}

// Each channel holds 1000 values and at most 1000 are taken in all, so both cases stay ready for
// every Select. Each winning more than 300 times shows Select does not always favor the first
// ready case.
TEST(Select, NoReadyCaseStarves) {
  Chan<int> a(1000), b(1000);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(a.Send(i));
    ASSERT_TRUE(b.Send(i));
  }
  int counts[2] = {0, 0};
  int v = 0;
  for (int i = 0; i < 1000; ++i) {
    ++counts[Select({SelectCase::Recv(a, &v), SelectCase::Recv(b, &v)})];
  }
  EXPECT_GT(counts[0], 300);
  EXPECT_GT(counts[1], 300);
}

// Four senders each send 1..5000 while three receivers compete, one through Select alongside an
// always-empty channel. Both the count and the sum must match, where the sum is 4 x 5000 x 5001 /
// 2 = 50,010,000.
TEST(Chan, StressManySendersAndReceiversLoseNothing) {
  for (size_t cap : {size_t{0}, size_t{1}, size_t{64}}) {
    Chan<int> ch(cap);
    constexpr int kSenders = 4, kPerSender = 5000;
    std::atomic<long> sum{0};
    std::atomic<int> received{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
      threads.emplace_back([&] {
        for (int i = 1; i <= kPerSender; ++i) ASSERT_TRUE(ch.Send(i));
      });
    }
    Chan<int> other(1);
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&, r] {
        int v = 0;
        bool ok = false;
        for (;;) {
          if (r == 0) {
            // Case 1 never fires, since other never gets a value; continue only retries.
            if (Select({SelectCase::Recv(ch, &v, &ok), SelectCase::Recv(other, &v)}) != 0) continue;
            // ok false means ch is closed and drained.
            if (!ok) return;
          } else {
            auto got = ch.Recv();
            if (!got) return;
            v = *got;
          }
          sum += v;
          ++received;
        }
      });
    }
    for (int s = 0; s < kSenders; ++s) threads[s].join();
    // Close comes only after every sender has joined, so no Send sees the close; the receivers
    // then drain the rest and exit.
    ch.Close();
    for (size_t i = kSenders; i < threads.size(); ++i) threads[i].join();
    EXPECT_EQ(received, kSenders * kPerSender) << "capacity " << cap;
    EXPECT_EQ(sum, long{kSenders} * kPerSender * (kPerSender + 1) / 2) << "capacity " << cap;
  }
}

}  // namespace
}  // namespace nb::base

// Concurrency stress for Chan and Select, meant to run under ThreadSanitizer
// (NB_SANITIZE=thread) as well as in the normal build: many threads mixing
// blocking, non-blocking and timed operations, single values and runs, on
// channels of every kind, with closes racing them. Each value sent
// successfully must be received exactly once; a value whose send failed must
// never be received.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "base/chan.h"

namespace nb::base {
namespace {

using namespace std::chrono_literals;

// Counts receipts per value id.
class Ledger {
 public:
  explicit Ledger(int n) : sent_(n), got_(n) {}
  void Sent(int id) { sent_[id].store(1); }
  void Got(int id) { got_[id].fetch_add(1); }
  void Check() const {
    for (size_t i = 0; i < got_.size(); ++i) {
      // Each id must be received as many times as it was sent: once if a send reported success,
      // never otherwise. A duplicate delivery or a lost value makes the two counts differ.
      ASSERT_EQ(got_[i].load(), sent_[i].load()) << "value " << i;
    }
  }

 private:
  std::vector<std::atomic<int>> sent_;
  std::vector<std::atomic<int>> got_;
};

TEST(ChanStress, SelectFanInAcrossCapacitiesAndSendKinds) {
  // One hand-over channel and two buffered ones of different depth, so Select sees both delivery
  // paths.
  Chan<int> chans[] = {Chan<int>(0), Chan<int>(1), Chan<int>(16)};
  constexpr int kSendersPerChan = 2, kPerSender = 3000;
  constexpr int kTotal = 3 * kSendersPerChan * kPerSender;
  Ledger ledger(kTotal);
  std::vector<std::thread> senders;
  for (int c = 0; c < 3; ++c) {
    for (int s = 0; s < kSendersPerChan; ++s) {
      senders.emplace_back([&, c, s] {
        // For c = 1, s = 1 this is (1*2+1)*3000 = 9000, so that sender owns ids 9000 to 11999 and
        // no two senders share an id.
        int base_id = (c * kSendersPerChan + s) * kPerSender;
        for (int i = 0; i < kPerSender;) {
          int id = base_id + i;
          bool ok;
          switch (i % 4) {
            case 0:
              ok = chans[c].Send(id);
              break;
            case 1:
              // The 50 ms deadline can expire, mainly on the hand-over channel. The id then stays
              // unsent and must never be received.
              ok = chans[c].SendUntil(id, std::chrono::steady_clock::now() + 50ms);
              break;
            case 2:
              ok = chans[c].TrySend(id);
              // The fallback Send runs only after TrySend failed, so each id succeeds at most once
              // and Sent can store a flag.
              if (!ok) ok = chans[c].Send(id);
              break;
            default: {  // a run of up to five values
              std::vector<int> run;
              for (int k = 0; k < 5 && i + k < kPerSender; ++k) run.push_back(id + k);
              // TrySendSome takes what fits now and SendAll blocks for the rest; only the n values
              // they report as sent enter the ledger.
              size_t n = chans[c].TrySendSome(run);
              n += chans[c].SendAll(std::span<const int>(run).subspan(n));
              for (size_t k = 0; k < n; ++k) ledger.Sent(run[k]);
              // At i = 3 the run holds base+3 to base+7 and i jumps to 8, so the pattern repeats
              // every eight values.
              i += static_cast<int>(run.size());
              continue;
            }
          }
          if (ok) ledger.Sent(id);
          ++i;
        }
      });
    }
  }
  std::vector<std::thread> receivers;
  // One receiver per Select style: r = 0 blocks, r = 1 waits 1 ms, r = 2 never blocks, and r = 3
  // takes whole batches through RecvAll cases.
  for (int r = 0; r < 4; ++r) {
    receivers.emplace_back([&, r] {
      bool open[3] = {true, true, true};
      int values[3];
      std::vector<int> batches[3];
      bool oks[3];
      for (;;) {
        std::vector<SelectCase> cases;
        std::vector<int> which;
        for (int c = 0; c < 3; ++c) {
          if (!open[c]) continue;
          cases.push_back(r == 3 ? SelectCase::RecvAll(chans[c], &batches[c], &oks[c])
                                 : SelectCase::Recv(chans[c], &values[c], &oks[c]));
          which.push_back(c);
        }
        if (cases.empty()) return;
        int fired = r == 0 || r == 3 ? SelectImpl(cases, false, nullptr) : -1;
        if (r == 1) {
          auto deadline = std::chrono::steady_clock::now() + 1ms;
          fired = SelectImpl(cases, false, &deadline);
          if (fired < 0) continue;  // timed out
        }
        if (r == 2) {
          fired = SelectImpl(cases, true, nullptr);
          if (fired < 0) {
            std::this_thread::yield();
            continue;
          }
        }
        int c = which[static_cast<size_t>(fired)];
        // ok false means this channel is closed and drained. Dropping its case lets the loop end
        // once all three are.
        if (!oks[c]) {
          open[c] = false;
        } else if (r == 3) {
          for (int v : batches[c]) ledger.Got(v);
        } else {
          ledger.Got(values[c]);
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  // Closing only after every sender has returned means no send fails because of the close.
  for (auto& ch : chans) ch.Close();
  for (auto& t : receivers) t.join();
  ledger.Check();
}

TEST(ChanStress, CloseRacesBlockedSendersAndReceivers) {
  for (int round = 0; round < 200; ++round) {
    for (size_t cap : {size_t{0}, size_t{2}}) {
      Chan<int> ch(cap);
      // Nothing is sent on never; its case only makes Select register with two channels while ch
      // is the one that fires.
      Chan<int> never(1);
      constexpr int kSenders = 3, kPerSender = 20;
      Ledger ledger(kSenders * kPerSender + 3);
      std::vector<std::thread> threads;
      for (int s = 0; s < kSenders; ++s) {
        threads.emplace_back([&, s] {
          for (int i = 0; i < kPerSender; ++i) {
            int id = s * kPerSender + i;
            if (ch.Send(id)) ledger.Sent(id);
          }
        });
      }
      threads.emplace_back([&] {  // runs of three
        const int id = kSenders * kPerSender;
        const std::vector<int> run = {id, id + 1, id + 2};
        const size_t n = ch.SendAll(run);
        for (size_t k = 0; k < n; ++k) ledger.Sent(run[k]);
      });
      threads.emplace_back([&] {
        while (auto v = ch.Recv()) ledger.Got(*v);
      });
      threads.emplace_back([&] {
        std::vector<int> batch;
        while (ch.RecvAll(batch)) {
          for (int v : batch) ledger.Got(v);
        }
      });
      threads.emplace_back([&] {
        int v;
        bool ok = true;
        while (ok) {
          if (Select({SelectCase::Recv(ch, &v, &ok), SelectCase::Recv(never, &v)}) == 0 && ok) {
            ledger.Got(v);
          }
        }
      });
      if (round % 2 == 1) std::this_thread::yield();
      ch.Close();
      for (auto& t : threads) t.join();
      int v;
      EXPECT_EQ(ch.TryRecv(v), RecvStatus::kClosed);
      ledger.Check();
    }
  }
}

TEST(ChanStress, OwnerDestroysTheChannelOnceItHasTheLastValue) {
  // The sender may still be inside Send (or Close) when the receiver, having
  // what it waited for, destroys the channel; the sanitizer builds see any
  // access to it after that.
  for (int round = 0; round < 3000; ++round) {
    // round % 3 cycles the capacities 0, 1 and 2, while round % 2 alternates Send and Close, so
    // all six pairings recur.
    const size_t cap = static_cast<size_t>(round % 3);  // hand-over, 1, 2
    auto ch = std::make_unique<Chan<int>>(cap);
    const bool close = round % 2 == 1;
    std::thread sender([c = ch.get(), close] {
      if (close) {
        c->Close();
      } else {
        EXPECT_TRUE(c->Send(1));
      }
    });
    // Recv returns once the value or the close is visible, which can be before the sender's Send
    // or Close has returned.
    EXPECT_EQ(ch->Recv(), close ? std::nullopt : std::optional<int>(1));
    // Destroying the channel here relies on its destructor waiting for a sender that is still
    // inside the call.
    ch.reset();
    sender.join();
  }
}

}  // namespace
}  // namespace nb::base

/*
 * Drives TcpConnection reassembly with scripted segments and checks, through a handler that
 * records each decoder call as text, which deliveries, flushes and resets happen and in what
 * order. The table of cases feeds segments one at a time through PushPacket, then compares the
 * recorded calls and nextSequenceNumber. It also confirms that every segment the connection keeps
 * is its own copy. Further tests cover the debug-only discard log, Close and encrypted abandonment
 * on a sync connection, and async mode, where segments go through Enqueue to a strand and a
 * TestOwner counts what the strand reports back.
 */
#include "tcp/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing_wait.h"
#include "log/log.h"

namespace nb::tcp {
namespace {

// What the decoder does with a first delivery: wait for `need` readable bytes, then
// consume everything readable (kDone); answer kEncrypted instead when `encrypted`.
struct Policy {
  // Readable bytes a delivery must hold before Deliver consumes them; the default of 1 consumes
  // any delivery with data, while 100 keeps every small test turn buffered until a flush.
  uint32_t need = 1;
  bool encrypted = false;
};

// Records every call as text: "Q 2/20" is OnRequest with 2 readable segments of 20 bytes
// in all, "P eos" an OnResponse without reader, "reset", "clear".
class RecordingHandler : public TcpConnectionHandler {
 public:
  // mu and cv are given only by async tests: Note then appends under mu and wakes cv, since the
  // strand's thread writes calls while the test thread waits on them.
  RecordingHandler(std::vector<std::string>* calls, Policy policy, std::mutex* mu = nullptr,
                   std::condition_variable* cv = nullptr)
      : calls_(calls), policy_(policy), mu_(mu), cv_(cv) {}
  void OnClear() override { Note("clear"); }
  void OnReset() override { Note("reset"); }
  DecoderResponse OnRequest(Time, TcpReader* r) override { return Deliver("Q", r); }
  DecoderResponse OnResponse(Time, TcpReader* r) override { return Deliver("P", r); }

 private:
  // A null reader means the turn ended and is answered kDone. Otherwise the readable run is
  // recorded and then consumed in full, unless the policy asks for encryption or more bytes. When
  // segments lie past the run, they are kept for the next delivery and kNeedMore is answered.
  DecoderResponse Deliver(const char* dir, TcpReader* r) {
    if (r == nullptr) {
      Note(std::string(dir) + " eos");
      return DecoderResponse::kDone;
    }
    PayloadStatsResult st = r->PayloadStats();
    Note(std::string(dir) + " " + std::to_string(st.readable_segments) + "/" +
         std::to_string(st.readable_bytes));
    if (policy_.encrypted) return DecoderResponse::kEncrypted;
    // Nothing is consumed here, so the next delivery of the turn offers the same bytes again
    // together with any that arrived since, as in "Q 1/10" followed by "Q 3/30".
    if (st.readable_bytes < policy_.need) return DecoderResponse::kNeedMore;
    (void)r->Seek(st.readable_bytes, 1);
    // total_segments counts the segments from the cursor on, so equal counts mean no segment lies
    // past the readable run: three contiguous 10-byte segments give 3 and 3.
    if (st.total_segments == st.readable_segments) return DecoderResponse::kDone;
    r->ix++;  // past the consumed segments
    r->offset = 0;
    // Erases every segment before ix, so only those after the gap or acknowledgement change stay.
    r->TrimAndSave();
    return DecoderResponse::kNeedMore;
  }
  // Without mu the caller is the only thread touching calls.
  void Note(std::string s) {
    if (mu_ == nullptr) {
      calls_->push_back(std::move(s));
      return;
    }
    std::lock_guard lock(*mu_);
    calls_->push_back(std::move(s));
    cv_->notify_all();
  }
  std::vector<std::string>* calls_;
  Policy policy_;
  std::mutex* mu_;
  std::condition_variable* cv_;
};

// One segment to push, given by direction, sequence and acknowledgement number, and payload
// length; flags default to a bare ACK.
struct Seg {
  bool req;
  uint32_t seq;
  uint32_t ack;
  uint32_t len;
  uint16_t flags = capture::kTcpAck;
};

// Only the length matters; the 'x' fill lets the test compare a kept payload with Bytes of its
// length.
std::string Bytes(uint32_t len) { return std::string(len, 'x'); }

// Fills storage with the payload and returns a Segment over it, so storage must stay alive and
// unchanged until PushPacket returns.
Segment Make(const Seg& s, std::string& storage) {
  storage = Bytes(s.len);
  capture::TcpPacket p;
  p.IsRequest = s.req;
  p.Seq = s.seq;
  p.AckSeq = s.ack;
  p.Flags = s.flags;
  p.Payload = base::AsBytes(storage);
  return Segment(p);  // a view, like a segment fresh from the capture loop
}

// limit is TcpConnection's third constructor argument. want lists the calls after the opening pair
// that every case shares, and want_next_seq is the nextSequenceNumber expected after the last
// segment.
struct Case {
  const char* name;
  std::vector<Seg> segs;
  Policy policy;
  uint32_t limit;
  std::vector<std::string> want;
  uint32_t want_next_seq;
};

constexpr uint16_t kSyn = capture::kTcpSyn;

TEST(Reassembly, Cases) {
  // In "three-segment request offered whole", need is 30: the first 10-byte segment is answered
  // kNeedMore and the next two are buffered without a call. The response acknowledging 1030 then
  // offers all 30 bytes and ends the request with "Q eos". In the wrap cases, 0xFFFFFFF6 plus 10
  // bytes lands on 0, so a response acknowledging 10 covers both 10-byte segments. The SYN case
  // expects 7001, one past the SYN's 7000.
  const std::vector<Case> cases = {
      {"request consumed, response offered at once",
       {{true, 1000, 5000, 10}, {false, 5000, 1010, 20}},
       {},
       400,
       {"Q 1/10", "P 1/20"},
       1010},
      {"three-segment request offered whole at the turn change",
       {{true, 1000, 5000, 10}, {true, 1010, 5000, 10}, {true, 1020, 5000, 10},
        {false, 5000, 1030, 20}},
       {30},
       400,
       {"Q 1/10", "Q 3/30", "Q eos", "P 1/20"},
       1030},
      {"out of order segment is inserted without a call",
       {{true, 1000, 5000, 10}, {true, 1020, 5000, 10}, {true, 1010, 5000, 10},
        {false, 5000, 1030, 5}},
       {30},
       400,
       {"Q 1/10", "Q 3/30", "Q eos", "P 1/5"},
       1030},
      {"duplicate segment is dropped",
       {{true, 1000, 5000, 10}, {true, 1010, 5000, 10}, {true, 1010, 5000, 10},
        {false, 5000, 1020, 5}},
       {20},
       400,
       {"Q 1/10", "Q 2/20", "Q eos", "P 1/5"},
       1020},
      {"retransmission inside the last buffered segment is dropped",
       {{true, 1000, 5000, 10}, {true, 1010, 5000, 30}, {true, 1030, 5000, 10},
        {false, 5000, 1040, 5}},
       {40},
       400,
       {"Q 1/10", "Q 2/40", "Q eos", "P 1/5"},
       1040},
      {"retransmission overlapping a buffered segment keeps only its new bytes",
       {{true, 1000, 5000, 10}, {true, 1030, 5000, 10}, {true, 1010, 5000, 10},
        {true, 1015, 5000, 25}, {false, 5000, 1040, 5}},
       {40},
       400,
       {"Q 1/10", "Q 4/40", "Q eos", "P 1/5"},
       1040},
      {"retransmission from a buffered segment keeps the bytes past its end",
       {{true, 1000, 5000, 10}, {true, 1010, 5000, 10}, {true, 1010, 5000, 30},
        {false, 5000, 1040, 5}},
       {40},
       400,
       {"Q 1/10", "Q 3/40", "Q eos", "P 1/5"},
       1040},
      {"retransmission over several buffered segments fills every gap",
       {{true, 1000, 5000, 10}, {true, 1020, 5000, 10}, {true, 1040, 5000, 10},
        {true, 1000, 5000, 60}, {false, 5000, 1060, 5}},
       {60},
       400,
       {"Q 1/10", "Q 6/60", "Q eos", "P 1/5"},
       1060},
      {"retransmission of a consumed segment is dropped",
       {{true, 1000, 5000, 10}, {true, 1000, 5000, 10}},
       {},
       400,
       {"Q 1/10"},
       1010},
      {"segment before the whole buffer restarts it",
       {{true, 1010, 5000, 10}, {true, 1000, 5000, 10}},
       {100},
       400,
       {"Q 1/10", "Q 1/10", "Q eos", "P eos", "clear", "Q 1/10"},
       1010},
      {"SYN on a tracked connection flushes and clears",
       {{true, 1000, 5000, 10}, {true, 7000, 0, 0, kSyn}},
       {100},
       400,
       {"Q 1/10", "Q 1/10", "Q eos", "P eos", "reset", "P eos", "clear"},
       7001},
      {"response acknowledging less than the request is dropped",
       {{true, 1000, 5000, 10}, {false, 5000, 1005, 20}},
       {},
       400,
       {"Q 1/10", "P eos", "reset"},
       0},
      {"a buffer at the length limit is delivered first",
       {{true, 1000, 5000, 10}, {true, 1010, 5000, 10}, {true, 1020, 5000, 10},
        {true, 1030, 5000, 10}},
       {100},
       3,
       {"Q 1/10", "Q 3/30", "Q eos", "Q 1/10"},
       1040},
      {"a gap keeps the later segments for the next delivery",
       {{true, 1000, 5000, 10}, {true, 1020, 5000, 10}, {false, 5000, 1030, 5}},
       {10},
       400,
       {"Q 1/10", "Q 1/10", "P 1/5"},
       1030},
      {"response data with a request pending is answered after the request",
       {{true, 1000, 5000, 10}, {false, 5000, 1010, 10}, {false, 5010, 1010, 10},
        {true, 1010, 5020, 10}},
       {15},
       400,
       {"Q 1/10", "Q 1/10", "Q eos", "P 1/10", "P 2/20", "P eos", "P eos", "reset", "Q 1/10"},
       1020},
      // Sequence numbers wrap at 2^32: a turn split into segments across the wrap stays
      // in order, whichever segment holds the wrap.
      {"request split exactly at the sequence wrap",
       {{true, 0xFFFFFFF6, 5000, 10}, {true, 0, 5000, 10}, {false, 5000, 10, 5}},
       {20},
       400,
       {"Q 1/10", "Q 2/20", "Q eos", "P 1/5"},
       10},
      {"request segment crossing the sequence wrap, then the next",
       {{true, 0xFFFFFFFB, 5000, 10}, {true, 5, 5000, 10}, {false, 5000, 15, 5}},
       {20},
       400,
       {"Q 1/10", "Q 2/20", "Q eos", "P 1/5"},
       15},
      {"out of order segment after the sequence wrap",
       {{true, 0xFFFFFFF6, 5000, 10}, {true, 10, 5000, 10}, {true, 0, 5000, 10},
        {false, 5000, 20, 5}},
       {30},
       400,
       {"Q 1/10", "Q 3/30", "Q eos", "P 1/5"},
       20},
      {"retransmission across the sequence wrap keeps its new bytes",
       {{true, 0xFFFFFFF6, 5000, 10}, {true, 0xFFFFFFF6, 5000, 20}, {false, 5000, 10, 5}},
       {20},
       400,
       {"Q 1/10", "Q 2/20", "Q eos", "P 1/5"},
       10},
      {"response split at the sequence wrap",
       {{true, 1000, 0xFFFFFFF6, 20}, {false, 0xFFFFFFF6, 1020, 10}, {false, 0, 1020, 10},
        {true, 1020, 10, 20}},
       {20},
       400,
       {"Q 1/20", "P 1/10", "P 2/20", "P eos", "P eos", "reset", "Q 1/20"},
       1040},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    auto info = std::make_shared<ConnectionInfo>();
    // calls is declared before conn, so it outlives the handler that the connection owns.
    TcpConnection conn(info, std::make_unique<RecordingHandler>(&calls, c.policy), c.limit);
    // One payload string per segment, alive for the whole case, because the segments Make returns
    // only view them.
    std::vector<std::string> storage(c.segs.size());
    for (size_t i = 0; i < c.segs.size(); ++i) {
      TcpConnection::PushResult r = conn.PushPacket(Make(c.segs[i], storage[i]));
      // Whatever is kept is a private copy: the capture buffer may be reused at once.
      storage[i].assign(storage[i].size(), '?');
      (void)r;
    }
    // Each segment still held by either stream must be flagged Saved and must still read as 'x'
    // bytes after the '?' overwrite above.
    for (const TcpStream* s : {&conn.request, &conn.response}) {
      for (const Segment& g : s->packets) {
        EXPECT_TRUE(g.pkt.Saved);
        EXPECT_EQ(base::AsText(g.pkt.Payload), Bytes(g.Len()));
      }
    }
    // Every case opens with a request acknowledging server data not seen before: the
    // (empty) response side is ended and the turn state reset first.
    std::vector<std::string> want = {"P eos", "reset"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(calls, want);
    EXPECT_EQ(conn.nextSequenceNumber, c.want_next_seq);
  }
}

// "pushPacket discarded" names sequence numbers that change with every segment, so the
// once-per-text rule cannot hold it back: it stays at debug level, where a lossy link
// cannot flood the log at the default level. (It is written only when data is buffered,
// which a change of turn rules out; the test moves the expected acknowledgement under a
// buffered response turn to reach it.)
TEST(Reassembly, DiscardedResponseIsLoggedAtDebugLevelOnly) {
  // Restored after the loop so that the level set here does not leak into later tests.
  const int level = log::Level();
  for (int at : {int{log::kInfo}, int{log::kDebug}}) {
    log::SetLevel(at);
    std::vector<std::string> calls;
    TcpConnection conn(std::make_shared<ConnectionInfo>(),
                       std::make_unique<RecordingHandler>(&calls, Policy{10}), 400);
    std::string a, b, c;
    (void)conn.PushPacket(Make({true, 1000, 5000, 10}, a));
    // With need 10, the 5-byte response is answered kNeedMore and stays buffered.
    ASSERT_TRUE(conn.PushPacket(Make({false, 5000, 1010, 5}, b)).retained);
    conn.nextSequenceNumber = 2000;
    ::testing::internal::CaptureStderr();
    // The continuation must not be kept; only its log line depends on the level.
    EXPECT_FALSE(conn.PushPacket(Make({false, 5005, 1010, 5}, c)).retained);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The text must appear exactly when the level is debug, and never at info.
    EXPECT_EQ(err.find("pushPacket discarded") != std::string::npos, at == log::kDebug) << err;
  }
  log::SetLevel(level);
}

TEST(Reassembly, CloseFlushesAndEncryptedAbandons) {
  std::vector<std::string> calls;
  {
    TcpConnection conn(std::make_shared<ConnectionInfo>(),
                       std::make_unique<RecordingHandler>(&calls, Policy{100}), 400);
    std::string a, b;
    // With need 100, the 10-byte request is answered kNeedMore and is kept.
    EXPECT_TRUE(conn.PushPacket(Make({true, 1, 9, 10}, a)).retained);
    EXPECT_TRUE(conn.PushPacket(Make({true, 11, 9, 10}, b)).retained);
    // Close offers the whole buffered turn and ends it, then ends the empty response turn and
    // clears the decoder, as the expected calls below show.
    conn.Close();
    EXPECT_EQ(conn.syncStatus.load(), kStatusClosed);
    conn.Close();  // closing twice does nothing
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"P eos", "reset", "Q 1/10", "Q 2/20", "Q eos",
                                             "P eos", "clear"}));

  calls.clear();
  // Policy {1, true} answers kEncrypted to the first delivery.
  TcpConnection enc(std::make_shared<ConnectionInfo>(),
                    std::make_unique<RecordingHandler>(&calls, Policy{1, true}), 400);
  std::string a;
  TcpConnection::PushResult r = enc.PushPacket(Make({true, 1, 9, 10}, a));
  // Encryption abandons the connection: the segment is not kept and the request stream is left
  // empty.
  EXPECT_TRUE(r.abandon);
  EXPECT_FALSE(r.retained);
  EXPECT_TRUE(enc.request.Empty());
}

// Async mode: the owner side of a strand, counting what the sniffer would see.
class TestOwner : public AsyncOwner {
 public:
  explicit TestOwner(std::mutex* mu = nullptr, std::condition_variable* cv = nullptr) : mu_(mu), cv_(cv) {}
  void EmitEvent(ConnectionState s, const std::shared_ptr<const ConnectionInfo>&) override {
    events.push_back(s);
  }
  void ForgetFailed(const TcpConnection&) override { forgotten++; }
  // Notifies under mu so that WaitFor on the test thread sees the change.
  void AsyncTaskEnded() override {
    if (mu_ == nullptr) {
      ended++;
      return;
    }
    std::lock_guard lock(*mu_);
    ended++;
    cv_->notify_all();
  }
  const std::string& DeviceName() const override { return name; }
  std::vector<ConnectionState> events;
  // Atomic because the strand's thread writes these counts while the test thread reads them.
  std::atomic<int> forgotten{0};
  std::atomic<int> ended{0};
  std::string name = "test";

 private:
  std::mutex* mu_;
  std::condition_variable* cv_;
};

// Waits at most 30 seconds and returns the predicate's last value, so a hang turns into a failed
// ASSERT.
template <typename Pred>
bool WaitFor(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(30), pred);
}

TEST(Reassembly, AsyncTurnIsOfferedAgainAfterTheWait) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  auto owner = std::make_shared<TestOwner>(&mu, &cv);
  auto conn = std::make_shared<TcpConnection>(
      std::make_shared<ConnectionInfo>(),
      std::make_unique<RecordingHandler>(&calls, Policy{20}, &mu, &cv), 400);
  // Hands the connection to a strand before any segment is queued.
  conn->SetAsyncMode(owner);
  // Two contiguous 10-byte request segments at seq 1 and 11; with need 20, the first delivery is
  // answered kNeedMore.
  std::string a(10, 'x'), b(10, 'x');
  capture::TcpPacket p;
  p.IsRequest = true;
  p.Seq = 1;
  p.Payload = base::AsBytes(a);
  ASSERT_TRUE(conn->Enqueue(Segment(p)));
  p.Seq = 11;
  p.Payload = base::AsBytes(b);
  ASSERT_TRUE(conn->Enqueue(Segment(p)));
  // Nothing else arrives: the strand's timer offers the whole turn again.
  ASSERT_TRUE(WaitFor(mu, cv, [&] { return calls.size() >= 2; }));
  conn->Close();
  // Close ends the strand, which reports this once through AsyncTaskEnded.
  ASSERT_TRUE(WaitFor(mu, cv, [&] { return owner->ended.load() == 1; }));
  // The handler appends to calls under mu, so reading them takes mu too.
  std::lock_guard lock(mu);
  EXPECT_EQ(calls[0], "Q 1/10");
  EXPECT_EQ(calls[1], "Q 2/20");
  EXPECT_EQ(conn->syncStatus.load(), kStatusClosed);
  // The strand has ended: later segments are dropped, never queued or waited for.
  EXPECT_FALSE(conn->Enqueue(Segment(p)));
}

// Throws on every request delivery, standing for a decoder failure.
class ThrowingHandler : public TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnReset() override {}
  DecoderResponse OnRequest(Time, TcpReader*) override { throw std::runtime_error("decoder bug"); }
  DecoderResponse OnResponse(Time, TcpReader*) override { return DecoderResponse::kDone; }
};

TEST(Reassembly, FailingAsyncDecoderNeverBlocksTheCaptureSide) {
  auto owner = std::make_shared<TestOwner>();
  auto conn = std::make_shared<TcpConnection>(std::make_shared<ConnectionInfo>(),
                                              std::make_unique<ThrowingHandler>(), 400);
  conn->SetAsyncMode(owner);
  std::string a(10, 'x');
  capture::TcpPacket p;
  p.IsRequest = true;
  p.Payload = base::AsBytes(a);
  // Far more than the queue holds: once the strand fails, the rest are dropped.
  for (uint32_t i = 0; i < 1000; ++i) {
    // Each segment follows the previous one: 10 bytes each from seq 1, 11, 21 and so on.
    p.Seq = 1 + i * 10;
    (void)conn->Enqueue(Segment(p));
  }
  ASSERT_TRUE(base::WaitUntil([&] { return owner->ended.load() != 0; }));
  // The failure makes the strand ask the owner to forget the connection exactly once and leaves it
  // closed.
  EXPECT_EQ(owner->forgotten.load(), 1);
  EXPECT_EQ(conn->syncStatus.load(), kStatusClosed);
  EXPECT_FALSE(conn->Enqueue(Segment(p)));
  conn->Close();  // nothing to do any more
}

}  // namespace
}  // namespace nb::tcp

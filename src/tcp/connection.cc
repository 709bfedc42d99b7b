#include "tcp/connection.h"

#include <algorithm>
#include <exception>

#include "log/log.h"
#include "tcp/seq.h"

namespace nb::tcp {

TcpConnection::TcpConnection(std::shared_ptr<const ConnectionInfo> info,
                             std::unique_ptr<TcpConnectionHandler> handler,
                             uint32_t stream_length_limit)
    : info_(std::move(info)), handler_(std::move(handler)), limit_(stream_length_limit) {}

TcpConnection::~TcpConnection() = default;

DecoderResponse TcpConnection::Offer(bool is_request, Time ts, TcpReader* reader) {
  if (!handler_) return DecoderResponse::kDone;
  return is_request ? handler_->OnRequest(ts, reader) : handler_->OnResponse(ts, reader);
}

void TcpConnection::Reset() {
  if (handler_) handler_->OnReset();
  processingResponse = false;
}

void TcpConnection::Clear() {
  if (handler_) handler_->OnClear();
  processingResponse = false;
}

void TcpConnection::UpdateNextSequence(uint32_t end) {
  // 0 stands for "nothing seen since the turn state was reset": any end replaces it.
  nextSequenceNumber = nextSequenceNumber == 0 ? end : SeqMax(nextSequenceNumber, end);
}

// Readable bytes at the start of a buffer (up to its first gap).
static uint32_t ReadableFromStart(TcpStream& s) {
  return TcpReader(s).PayloadStats().readable_bytes;
}

static uint32_t EndOf(const Segment& s) { return s.pkt.Seq + s.Len(); }

// Bytes [start, end) of a segment that no buffered segment holds, to be inserted at
// `index` of the buffer as it was before any of them.
struct NewRange {
  uint32_t start;
  uint32_t end;
  size_t index;
};

// A retransmission may repeat bytes already held in the buffered segments around its
// place, whole or in part, and may carry more: a sender that lost several segments
// retransmits them in one, and one that lost the tail of a turn may resend from a
// segment it already delivered. The reader reads across segments only where one
// continues the other exactly, so such a segment would stand behind a gap for good and
// the message spanning it would be lost: keep exactly the bytes no buffered segment
// holds. `i` is the index of the first buffered segment that does not start before the
// segment. Writes the ranges, in order, as (first sequence number, end, index to insert
// at in the buffer as it is now); the first one goes to `first`, any further ones to
// `more`. Returns false when the segment brings nothing new.
static bool NewBytes(const TcpStream& s, size_t i, const capture::TcpPacket& p, NewRange& first,
                     std::vector<NewRange>& more) {
  const size_t n = s.packets.size();
  uint32_t start = p.Seq;
  const uint32_t end = p.Seq + static_cast<uint32_t>(p.Payload.size());
  if (i > 0) start = SeqMax(start, EndOf(s.packets[i - 1]));
  bool found = false;
  for (;;) {
    // Segments that start at or before `start` hold the bytes up to their end.
    while (i < n && !SeqLess(start, s.packets[i].pkt.Seq)) {
      start = SeqMax(start, EndOf(s.packets[i]));
      ++i;
    }
    if (!SeqLess(start, end)) return found;
    const uint32_t stop = i < n && SeqLess(s.packets[i].pkt.Seq, end) ? s.packets[i].pkt.Seq : end;
    if (found) {
      more.push_back({start, stop, i});
    } else {
      first = {start, stop, i};
      found = true;
    }
    start = stop;
  }
}

// The part [start, end) of a segment whose payload begins at sequence number `seq`.
static void Narrow(capture::TcpPacket& p, base::ByteView payload, uint32_t seq, uint32_t start,
                   uint32_t end) {
  p.Payload = payload.subspan(start - seq, end - start);
  p.Seq = start;
}

// Places a segment, cut to its first new range, at `pos`, and the segment's further new
// ranges (see NewBytes) behind it.
static void Insert(TcpStream& s, size_t pos, Segment&& seg, const std::vector<NewRange>& more,
                   base::ByteView whole, uint32_t whole_seq) {
  s.packets.insert(s.packets.begin() + static_cast<ptrdiff_t>(pos), std::move(seg));
  // The other new ranges of a retransmission: views of the same payload (which the first
  // piece, saved or not, keeps alive until PushPacket saves the buffer), each at its
  // place behind the pieces already inserted.
  for (size_t k = 0; k < more.size(); ++k) {
    Segment piece(s.packets[pos].pkt);
    Narrow(piece.pkt, whole, whole_seq, more[k].start, more[k].end);
    s.packets.insert(s.packets.begin() + static_cast<ptrdiff_t>(more[k].index + k + 1),
                     std::move(piece));
  }
}

TcpConnection::PushResult TcpConnection::PushPacket(Segment&& seg) {
  const capture::TcpPacket& p = seg.pkt;
  const bool is_req = p.IsRequest;
  const bool syn = (p.Flags & capture::kTcpSyn) != 0;
  // Only SYNs and segments with payload take part in the dialogue.
  if (seg.Len() == 0 && !syn) return {};
  TcpStream& S = is_req ? request : response;
  TcpStream& O = is_req ? response : request;
  // Where the segment's data ends, before a retransmission is cut to its new bytes.
  const uint32_t end = p.Seq + seg.Len();
  size_t pos = 0;
  // Further new byte ranges of a retransmission that spans buffered segments; empty
  // (and unallocated) for every other segment.
  std::vector<NewRange> more;
  const base::ByteView whole = p.Payload;
  const uint32_t whole_seq = p.Seq;

  if (!O.Empty() || p.AckSeq != S.lastAck || (is_req && processingResponse)) {
    // The turn changes.
    if (!S.Empty() || !O.Empty()) {
      const bool s_was_non_empty = !S.Empty();
      if (is_req) {
        PushFIN(true, false);
        Reset();
        nextSequenceNumber = 0;
      } else {
        // The server acknowledges exactly the buffered request: its end-of-stream call
        // for the response side would only be noise.
        bool skip = S.Empty() && !processingResponse &&
                    (S.lastAck == 0 || (SeqLess(S.lastAck, p.AckSeq) &&
                                        ReadableFromStart(request) == p.AckSeq - S.lastAck));
        PushFIN(true, skip);
        if (s_was_non_empty || processingResponse) Reset();
      }
    } else if (is_req || processingResponse) {
      if (is_req != processingResponse && p.AckSeq != S.lastAck) PushFIN(true, false);
      Reset();
    }
    O.Clear();
    S.lastAck = p.AckSeq;
    S.lastSeq = p.Seq;
    pos = 0;
  } else {
    // Same turn: keep the buffer within its limit, then find p's place.
    if (limit_ > 0 && S.Count() >= limit_) SendPartialPayload(is_req, true, true);
    if (S.Empty()) {
      if (p.Seq == S.lastSeq && S.lastSeq != 0) return {};  // retransmission
      S.lastSeq = p.Seq;
      pos = 0;
    } else {
      // The first buffered segment that does not start before p.
      size_t i = S.Count();
      if (!SeqLess(S.packets.back().pkt.Seq, p.Seq)) {
        i = static_cast<size_t>(std::lower_bound(S.packets.begin(), S.packets.end(), p.Seq,
                                                 [](const Segment& s, uint32_t seq) {
                                                   return SeqLess(s.pkt.Seq, seq);
                                                 }) -
                                S.packets.begin());
      }
      if (i == 0 && S.packets.front().pkt.Seq != p.Seq) {
        // Older than everything buffered: the stream starts over with p.
        PushFIN(false, false);
        Clear();
        O.Clear();
        nextSequenceNumber = 0;
        pos = 0;
      } else {
        NewRange first{};
        if (!NewBytes(S, i, p, first, more)) return {};  // duplicate or retransmission
        Narrow(seg.pkt, whole, whole_seq, first.start, first.end);
        pos = first.index;
        const NewRange& last = more.empty() ? first : more.back();
        if (last.index == S.Count()) S.lastSeq = last.start;  // appended at the end
      }
    }
  }

  if (syn) {
    PushFIN(false, false);
    Clear();
    if (is_req) nextSequenceNumber = whole_seq + 1;
    return {};
  }

  PushResult r;
  if (is_req) {
    UpdateNextSequence(end);
    const Time ts = p.Timestamp;
    Insert(S, pos, std::move(seg), more, whole, whole_seq);
    if (pos == 0) {
      TcpReader reader(S);
      switch (Offer(true, ts, &reader)) {
        case DecoderResponse::kNeedMore:
          r.retained = !S.Empty();
          break;
        case DecoderResponse::kDone:
          S.Clear();
          break;
        case DecoderResponse::kEncrypted:
          S.Clear();
          r.abandon = true;
          break;
      }
    } else {
      r.retained = true;
    }
    O.Clear();
    processingResponse = false;
  } else {
    if (p.AckSeq != nextSequenceNumber) {
      // The response does not answer the requests seen. Logged at debug level only: the
      // text changes with every segment, so the once-per-text rule would not hold it
      // back, and a lossy link would flood the log at the default level.
      if (!S.Empty() || !O.Empty()) {
        log::Debugf(
            "pushPacket discarded this.nextSequenceNumber={} packet.AckSeq={} i={} "
            "cntPackets={} cntOtherPackets={}",
            nextSequenceNumber, p.AckSeq, pos, S.Count(), O.Count());
      }
      PushFIN(true, false);
      Reset();
      nextSequenceNumber = 0;
      return {};
    }
    const Time ts = p.Timestamp;
    Insert(S, pos, std::move(seg), more, whole, whole_seq);
    if (pos == 0) {
      TcpReader reader(S);
      if (Offer(false, ts, &reader) == DecoderResponse::kDone) {
        S.Clear();
      } else {
        r.retained = !S.Empty();
      }
    } else {
      r.retained = true;
    }
    O.Clear();
    processingResponse = true;
  }
  // Whatever stays buffered must outlive the capture buffer it may still point into.
  for (Segment& s : S.packets) s.Save();
  return r;
}

void TcpConnection::PushFIN(bool with_ts, bool skip_response) {
  const bool request_was_empty = request.Empty();
  for (bool first = true; !request.Empty(); first = false) {
    if (SendPartialPayload(true, true, first) == 2) break;
  }
  request.Clear();
  if (!skip_response) {
    if (request_was_empty) {
      for (bool first = true; !response.Empty(); first = false) {
        if (SendPartialPayload(false, true, first && with_ts) == 2) break;
      }
    }
    Offer(false, kZeroTime, nullptr);
  }
  response.Clear();
}

int TcpConnection::SendPartialPayload(bool is_request, bool force, bool use_last_ts) {
  TcpStream& B = is_request ? request : response;
  bool discarded = false;
  for (;;) {
    if (B.Empty()) return 2;
    TcpReader reader(B);
    const PayloadStatsResult st = reader.PayloadStats();
    const uint32_t c = st.total_segments;
    const uint32_t d = st.readable_segments;
    const Time ts = use_last_ts && d >= 1 ? B.packets[d - 1].pkt.Timestamp : kZeroTime;
    const uint32_t before = B.Count();
    Offer(is_request, ts, &reader);
    processingResponse = !is_request;
    if (B.Count() != before) return B.Empty() ? 2 : 1;
    if (!force && c - d <= kMaxBehindGap) return discarded ? 1 : 0;
    // The decoder cannot use the readable part: drop it and tell it the turn ended.
    B.packets.erase(B.packets.begin(), B.packets.begin() + std::min(d, B.Count()));
    Offer(is_request, ts, nullptr);
    if (B.Empty()) return 2;
    discarded = true;
    force = false;
    use_last_ts = false;
  }
}

void TcpConnection::DropHandlerAndBuffers() {
  handler_.reset();
  request = TcpStream();
  response = TcpStream();
}

void TcpConnection::Close() {
  uint32_t s = syncStatus.load();
  for (;;) {
    if (s == kStatusSync || s == kStatusSyncIgnored) {
      try {
        if (s == kStatusSync) PushFIN(false, false);
        Clear();
      } catch (...) {
        // A decoder failing while its connection closes changes nothing any more.
      }
      DropHandlerAndBuffers();
      syncStatus.store(kStatusClosed);
      return;
    }
    if (s == kStatusAsync || s == kStatusAsyncIgnored) {
      if (!syncStatus.compare_exchange_weak(s, kStatusClosing)) continue;
      EnqueueItem(std::nullopt);  // the strand finishes the close
      return;
    }
    return;  // closing or closed already
  }
}

// ---- async mode: the connection's strand ----

void TcpConnection::SetAsyncMode(std::shared_ptr<AsyncOwner> owner) {
  owner_ = std::move(owner);
  queue_ = std::make_unique<std::deque<std::optional<Segment>>>();
  syncStatus.store(kStatusAsync);
}

bool TcpConnection::Enqueue(Segment&& seg) {
  seg.Save();
  return EnqueueItem(std::move(seg));
}

bool TcpConnection::EnqueueItem(std::optional<Segment> item) {
  std::unique_lock lock(q_mu_);
  not_full_.wait(lock, [&] { return q_closed_ || queue_->size() < kAsyncQueueCapacity; });
  if (q_closed_) return false;
  queue_->push_back(std::move(item));
  Kick();
  return true;
}

void TcpConnection::Kick() {
  if (running_ || q_closed_) return;
  running_ = true;
  StrandPool::Shared().Post(shared_from_this());
}

void TcpConnection::RunSome() {
  // A bounded batch, so that one busy connection does not hold a worker for long.
  for (int n = 0; n < 64; ++n) {
    std::optional<Segment> item;
    bool timer = false;
    {
      std::lock_guard lock(q_mu_);
      if (q_closed_) {
        running_ = false;
        return;
      }
      if (!queue_->empty()) {
        item = std::move(queue_->front());
        queue_->pop_front();
        not_full_.notify_one();
      } else if (timer_due_) {
        timer_due_ = false;
        timer = true;
      } else {
        running_ = false;
        return;
      }
    }
    const bool end = !timer && !item;
    try {
      if (end) {
        Finish();
        return;
      }
      if (timer) {
        OnTimer();
      } else {
        OnSegment(std::move(*item));
      }
      Arm();
    } catch (const std::exception& e) {
      Fail(e.what());
      return;
    } catch (...) {
      Fail("unknown failure");
      return;
    }
  }
  StrandPool::Shared().Post(shared_from_this());  // running_ stays set
}

void TcpConnection::OnSegment(Segment&& seg) {
  if (abandoned_) return;
  const bool is_req = seg.pkt.IsRequest;
  const PushResult r = PushPacket(std::move(seg));
  if (r.abandon) {
    abandoned_ = true;
    uint32_t expected = kStatusAsync;
    if (syncStatus.compare_exchange_strong(expected, kStatusAsyncIgnored)) {
      request.Clear();
      response.Clear();
    }
    owner_->EmitEvent(ConnectionState::kEncrypted, info_);
    wait_ = std::chrono::milliseconds(0);
    return;
  }
  if (wait_.count() == 0) {
    if (r.retained) {
      wait_ = kFirstWait;
      more_data_ = false;
      dir_request_ = is_req;
    }
  } else if (r.retained && is_req == dir_request_) {
    more_data_ = true;
  } else if (r.retained) {
    dir_request_ = is_req;
    wait_ = kFirstWait;
    more_data_ = false;
  } else {
    wait_ = std::chrono::milliseconds(0);
    more_data_ = false;
    dir_request_ = is_req;
  }
}

void TcpConnection::OnTimer() {
  if (!more_data_ && wait_ <= kForceAfter) {
    wait_ *= 2;
    return;
  }
  switch (SendPartialPayload(dir_request_, wait_ > kForceAfter, true)) {
    case 0:
      wait_ *= 2;
      break;
    case 1:
      wait_ = kFirstWait;
      break;
    default:
      wait_ = std::chrono::milliseconds(0);
  }
  more_data_ = false;
}

void TcpConnection::Arm() {
  std::lock_guard lock(q_mu_);
  // Every event restarts the wait, as a fresh timer per wait would.
  timer_due_ = false;
  if (wait_.count() == 0) {
    timer_.Disarm();
    return;
  }
  if (auto entry = timer_.Arm(StrandPool::Clock::now() + wait_)) {
    StrandPool::Shared().At(*entry, weak_from_this());
  }
}

std::optional<StrandPool::Clock::time_point> TcpConnection::TimerFired(
    StrandPool::Clock::time_point when, StrandPool::Clock::time_point now) {
  std::lock_guard lock(q_mu_);
  if (q_closed_) return std::nullopt;
  switch (timer_.OnEntry(when, now)) {
    case WaitTimer::Fired::kAgain:
      return timer_.Deadline();
    case WaitTimer::Fired::kDue:
      timer_due_ = true;
      Kick();
      return std::nullopt;
    case WaitTimer::Fired::kIgnore:
      break;
  }
  return std::nullopt;
}

void TcpConnection::Fail(const std::string& what) {
  log::Warnf("Recovered from panic: [{}] {}", owner_->DeviceName(), what);
  owner_->ForgetFailed(*this);
  Finish();
}

void TcpConnection::Finish() {
  try {
    if (!abandoned_) PushFIN(true, false);
    Clear();
  } catch (const std::exception& e) {
    log::Warnf("Recovered from panic: [{}] {}", owner_->DeviceName(), e.what());
  } catch (...) {
    log::Warnf("Recovered from panic: [{}] unknown failure", owner_->DeviceName());
  }
  {
    std::lock_guard lock(q_mu_);
    q_closed_ = true;  // from now on the capture side drops instead of queueing
    queue_->clear();
    timer_.Disarm();
    running_ = false;
    not_full_.notify_all();
  }
  DropHandlerAndBuffers();
  std::shared_ptr<AsyncOwner> owner = std::move(owner_);
  syncStatus.store(kStatusClosed);
  owner->AsyncTaskEnded();
}

}  // namespace nb::tcp

#include "tcp/connection.h"

#include <algorithm>
#include <exception>

#include "log/log.h"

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

void TcpConnection::UpdateNextSequence(const capture::TcpPacket& p) {
  uint32_t len = static_cast<uint32_t>(p.Payload.size());
  uint32_t end = p.Seq + len;
  if (len == 0 || end < p.Seq) {
    nextSequenceNumber = end;
  } else {
    nextSequenceNumber = std::max(nextSequenceNumber, end);
  }
}

// Readable bytes at the start of a buffer (up to its first gap).
static uint32_t ReadableFromStart(TcpStream& s) {
  return TcpReader(s).PayloadStats().readable_bytes;
}

// A retransmission may repeat bytes already held in the segments around its place. The
// reader reads across segments only where one continues the other exactly, so such a
// segment would stand behind a gap for good and the message spanning it would be lost:
// keep only its new bytes. Returns false when it brings none.
static bool KeepNewBytes(const Segment* prev, const Segment* next, Segment& seg) {
  uint64_t start = seg.pkt.Seq;
  uint64_t end = start + seg.Len();
  if (prev != nullptr) start = std::max(start, uint64_t{prev->pkt.Seq} + prev->Len());
  if (next != nullptr) end = std::min(end, uint64_t{next->pkt.Seq});
  if (start >= end) return false;
  seg.pkt.Payload = seg.pkt.Payload.subspan(static_cast<size_t>(start - seg.pkt.Seq),
                                            static_cast<size_t>(end - start));
  seg.pkt.Seq = static_cast<uint32_t>(start);
  return true;
}

TcpConnection::PushResult TcpConnection::PushPacket(Segment&& seg) {
  const capture::TcpPacket& p = seg.pkt;
  const bool is_req = p.IsRequest;
  const bool syn = (p.Flags & capture::kTcpSyn) != 0;
  // Only SYNs and segments with payload take part in the dialogue.
  if (seg.Len() == 0 && !syn) return {};
  TcpStream& S = is_req ? request : response;
  TcpStream& O = is_req ? response : request;
  size_t pos = 0;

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
                    (S.lastAck == 0 ||
                     (p.AckSeq > S.lastAck && ReadableFromStart(request) == p.AckSeq - S.lastAck));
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
    } else if (p.Seq > S.packets.back().pkt.Seq) {
      if (!KeepNewBytes(&S.packets.back(), nullptr, seg)) return {};  // retransmission
      S.lastSeq = p.Seq;
      pos = S.Count();
    } else {
      auto it = std::lower_bound(S.packets.begin(), S.packets.end(), p.Seq,
                                 [](const Segment& s, uint32_t seq) { return s.pkt.Seq < seq; });
      if (it->pkt.Seq == p.Seq) return {};  // duplicate
      pos = static_cast<size_t>(it - S.packets.begin());
      if (pos > 0 && !KeepNewBytes(&*(it - 1), &*it, seg)) return {};  // retransmission
      if (pos == 0) {
        // Older than everything buffered: the stream starts over with p.
        PushFIN(false, false);
        Clear();
        O.Clear();
        nextSequenceNumber = 0;
      }
    }
  }

  if (syn) {
    PushFIN(false, false);
    Clear();
    if (is_req) nextSequenceNumber = p.Seq + 1;
    return {};
  }

  PushResult r;
  if (is_req) {
    UpdateNextSequence(p);
    const Time ts = p.Timestamp;
    S.packets.insert(S.packets.begin() + static_cast<ptrdiff_t>(pos), std::move(seg));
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
      // The response does not answer the requests seen.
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
    S.packets.insert(S.packets.begin() + static_cast<ptrdiff_t>(pos), std::move(seg));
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
    timer_armed_ = false;
    return;
  }
  timer_armed_ = true;
  deadline_ = StrandPool::Clock::now() + wait_;
  if (!timer_queued_) {
    timer_queued_ = true;
    StrandPool::Shared().At(deadline_, weak_from_this());
  }
}

std::optional<StrandPool::Clock::time_point> TcpConnection::TimerFired(
    StrandPool::Clock::time_point now) {
  std::lock_guard lock(q_mu_);
  if (q_closed_ || !timer_armed_) {
    timer_queued_ = false;
    return std::nullopt;
  }
  if (now < deadline_) return deadline_;  // re-armed since this entry was queued
  timer_armed_ = false;
  timer_queued_ = false;
  timer_due_ = true;
  Kick();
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
    timer_armed_ = false;
    running_ = false;
    not_full_.notify_all();
  }
  DropHandlerAndBuffers();
  std::shared_ptr<AsyncOwner> owner = std::move(owner_);
  syncStatus.store(kStatusClosed);
  owner->AsyncTaskEnded();
}

}  // namespace nb::tcp

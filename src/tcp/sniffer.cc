/*
 * Implements the sniffer. Setup installs the capture filter and builds the object; Run registers
 * it under its device name, prepares the sorted binding keys and the usage list, and feeds every
 * captured segment to HandleSegment until the loop stops. HandleSegment classifies the segment,
 * updates the process-wide counters, closes, finds or creates its connection, and then pushes the
 * segment into the connection's reassembly or queues a copy for its strand. Failures that strands
 * report through ForgetFailed are applied by DropForgotten at the start of the next segment and
 * during Cleanup. After the loop ends, Run closes the connections, unregisters, closes the source
 * and breaks every other sniffer's loop.
 */
#include "tcp/sniffer.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "base/go_duration.h"
#include "host/netns.h"
#include "log/log.h"
#include "tcp/conn_key.h"

namespace nb::tcp {

namespace {

// Maps a device name to the sniffer that Run registered for it; `mu` also guards each sniffer's
// `source_`.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<TcpConnectionSniffer>> sniffers;  // mu
};

// A function-local static, so it is created once, on the first call, even when threads race to
// make that call.
Registry& Reg() {
  static Registry* r = new Registry;  // lives until exit: strands may still use it
  return *r;
}

// Plain atomics rather than registry fields: every segment adds to one of them.
std::atomic<uint64_t> g_request_bytes{0};
std::atomic<uint64_t> g_response_bytes{0};
std::atomic<uint32_t> g_request_seen{0};
std::atomic<uint32_t> g_response_seen{0};
// Makes the invalid-latency message in SynLatency print at most once per process.
std::atomic<bool> g_invalid_latency_logged{false};

// Nanoseconds since the clock's epoch. synTs and ackTs use this scale, and 0 marks them as unset.
int64_t Nanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The backslash is part of the string, so this matches the filter text `ip proto \tcp`.
constexpr std::string_view kIpProtoTcp = "ip proto \\tcp";

}  // namespace

TcpConnectionSniffer::TcpConnectionSniffer(std::string device,
                                           std::shared_ptr<TcpPacketGenerator> source,
                                           std::vector<capture::TcpAddr> bindings,
                                           TcpConnectionHandlerFactory factory)
    : device_(std::move(device)),
      source_(std::move(source)),
      bindings_(std::move(bindings)),
      handlerFactory_(std::move(factory)) {}

base::Result<std::shared_ptr<TcpConnectionSniffer>> TcpConnectionSniffer::Setup(
    std::string device, std::shared_ptr<TcpPacketGenerator> source, const std::string& filter,
    std::vector<capture::TcpAddr> bindings, TcpConnectionHandlerFactory factory) {
  if (!filter.empty()) {
    std::string installed = filter;
    base::Result<uint32_t> n = source->Setfilter(installed);
    // A retry happens only on an "unknown ip proto" error and only when the filter contains the
    // phrase. Only the first occurrence is rewritten.
    if (!n.ok() && n.error().find("unknown ip proto") != std::string::npos) {
      if (size_t at = installed.find(kIpProtoTcp); at != std::string::npos) {
        installed.replace(at, kIpProtoTcp.size(), "tcp");
        n = source->Setfilter(installed);
      }
    }
    // After a failed retry, `n` holds the retry's error and `installed` holds the rewritten text,
    // so the message reports what was actually tried.
    if (!n.ok()) {
      // The source is closed on failure, so the caller must not reuse it.
      source->Close();
      return base::Result<std::shared_ptr<TcpConnectionSniffer>>::Error(
          fmt::format("Error: setting filter [{}] on {} failed: {}", installed, device, n.error()));
    }
    log::Printf("[{}] Applying filter [{}]: {}", device, *n, installed);
  }
  return std::make_shared<TcpConnectionSniffer>(std::move(device), std::move(source),
                                                std::move(bindings), std::move(factory));
}

std::atomic<uint32_t>& TcpConnectionSniffer::RequestSeen() { return g_request_seen; }
std::atomic<uint32_t>& TcpConnectionSniffer::ResponseSeen() { return g_response_seen; }

// The loads are relaxed and independent, so the pair is not a consistent snapshot of both
// counters.
std::pair<uint64_t, uint64_t> TcpConnectionSniffer::GetGlobalStats() {
  return {g_request_bytes.load(std::memory_order_relaxed),
          g_response_bytes.load(std::memory_order_relaxed)};
}

// Copies the sniffers under the lock and breaks them after releasing it, because BreakLoop takes
// the same non-recursive lock.
void TcpConnectionSniffer::NukeAllSniffers() {
  std::vector<std::shared_ptr<TcpConnectionSniffer>> all;
  {
    std::lock_guard lock(Reg().mu);
    for (auto& [name, s] : Reg().sniffers) all.push_back(s);
  }
  for (auto& s : all) s->BreakLoop();
}

void TcpConnectionSniffer::BreakLoop() {
  std::shared_ptr<TcpPacketGenerator> src;
  {
    std::lock_guard lock(Reg().mu);
    // Run moves `source_` out when it ends, so after that `src` is null and this does nothing.
    src = source_;
  }
  if (src) src->BreakLoop();
}

size_t TcpConnectionSniffer::TableSize() { return tableSize_.load(std::memory_order_relaxed); }

base::Result<capture::Stat> TcpConnectionSniffer::GetPacketStats() {
  std::lock_guard lock(Reg().mu);
  auto it = Reg().sniffers.find(device_);
  // Also fails when another sniffer with the same device name has replaced this one in the
  // registry.
  if (it == Reg().sniffers.end() || it->second.get() != this || !source_) {
    return base::Result<capture::Stat>::Error("EOF", base::ErrorKind::kEnded);
  }
  base::Result<capture::Stat> st = source_->GetStats();
  if (st.ok()) st->ConnTracked = static_cast<uint32_t>(TableSize());
  return st;
}

std::shared_ptr<TcpPacketGenerator> TcpConnectionSniffer::Source() {
  std::lock_guard lock(Reg().mu);
  return source_;
}

void TcpConnectionSniffer::EmitEvent(ConnectionState state,
                                     const std::shared_ptr<const ConnectionInfo>& c) {
  // Events are dropped when no channel is set.
  if (settings.connectionEvent != nullptr) settings.connectionEvent->Send({state, c});
}

// Pairs with the increment in SwitchToAsync. Cleanup waits for this count to reach zero.
void TcpConnectionSniffer::AsyncTaskEnded() { activeAsyncConns_.fetch_sub(1); }

void TcpConnectionSniffer::ForgetFailed(const TcpConnection& conn) {
  // A strand: the table is the capture task's, which drops the connection before it
  // handles its next segment. The queued reference keeps the connection's address
  // from being taken by a new connection in the meantime.
  std::lock_guard lock(forgetMu_);
  forgotten_.push_back(conn.shared_from_this());
  forgetPending_.store(true, std::memory_order_release);
}

// Swaps the queue out under the lock, so the table is changed without holding `forgetMu_`.
void TcpConnectionSniffer::DropForgotten() {
  std::vector<std::shared_ptr<const TcpConnection>> failed;
  {
    std::lock_guard lock(forgetMu_);
    failed.swap(forgotten_);
    // Cleared under the same lock that ForgetFailed uses to push and set the flag, so an entry
    // queued after the swap raises the flag again and is not lost.
    forgetPending_.store(false, std::memory_order_relaxed);
  }
  for (const std::shared_ptr<const TcpConnection>& conn : failed) {
    std::shared_ptr<TcpConnection>* found = connections_.Find(TableKey(conn->Key()));
    // Skips a connection that has already left the table, or whose key now belongs to a newer
    // connection (the pointers differ).
    if (found == nullptr || found->get() != conn.get()) continue;
    if (idleConnByUsage_) idleConnByUsage_->Remove(conn->usageListNode);
    (void)TakeConnection(conn->Key());
  }
}

bool TcpConnectionSniffer::IsBinding(uint64_t key) const {
  // Needs `bindingKeys_` sorted, which Run ensures.
  return std::binary_search(bindingKeys_.begin(), bindingKeys_.end(), key);
}

void TcpConnectionSniffer::SwitchToAsync(TcpConnection& conn) {
  // The count is raised before SetAsyncMode, so a strand that ends at once still finds itself
  // counted.
  activeAsyncConns_.fetch_add(1);
  conn.SetAsyncMode(shared_from_this());
}

std::shared_ptr<TcpConnection> TcpConnectionSniffer::TakeConnection(uint64_t key) {
  std::shared_ptr<TcpConnection> conn = connections_.Take(TableKey(key));
  // Republished after every removal, so TableSize on other threads follows the table. Returns null
  // for an absent key.
  tableSize_.store(connections_.size(), std::memory_order_relaxed);
  return conn;
}

// Used for LRU eviction. The caller has already removed the key's usage node.
void TcpConnectionSniffer::DisposeConnection(uint64_t key) {
  std::shared_ptr<TcpConnection> conn = TakeConnection(key);
  if (!conn) {
    log::Warnf("disposeConnection failed for key {}", key);
    return;
  }
  conn->Close();
  EmitEvent(ConnectionState::kCloseLru, conn->Info());
}

// Sends the time from the client's SYN to the first response payload. It does so only when a
// channel is set, the packet is later than the SYN, the connection is still sync, and the packet
// acknowledges exactly `nextSequenceNumber`.
void TcpConnectionSniffer::SynLatency(TcpConnection& conn, const capture::TcpPacket& p) {
  const int64_t t = Nanos(p.Timestamp);
  if (settings.synResponseChan == nullptr || conn.synTs >= t ||
      conn.syncStatus.load() != kStatusSync || conn.nextSequenceNumber != p.AckSeq) {
    return;
  }
  const std::chrono::nanoseconds d(t - conn.synTs);
  // Example: synTs 1.00 s and packet 1.25 s give 250 ms, which is sent. A delay of 10 s to 600 s
  // is dropped silently, and one over 600 s is logged once.
  if (d < std::chrono::seconds(10)) {
    settings.synResponseChan->Send(d);
  } else if (d > std::chrono::seconds(600) && !g_invalid_latency_logged.exchange(true)) {
    log::Printf(
        "invalid latency {} == packet.ts={} - conn.synTs={} ; conn.ackTs={} now-ackTs={} "
        "packet.IsIPv4={} conn.lastOpWasARequest={}  packet.AckSeq={}  len(packet.Payload)={} "
        "packet.Flags={}",
        base::FormatDuration(d), t, conn.synTs, conn.ackTs, t - conn.ackTs, p.IsIPv4,
        conn.lastOpWasARequest, p.AckSeq, p.Payload.size(), p.Flags);
  }
}

void TcpConnectionSniffer::HandleSegment(capture::TcpPacket& p) {
  // Applied before the lookup, so a connection a strand gave up on is not fed again.
  if (forgetPending_.load(std::memory_order_acquire)) DropForgotten();
  const uint64_t dst_key = DstKey(p);
  // The key is always the client endpoint. For client A and server S, A→S has destination S, a
  // binding, so it is a request keyed by A. S→A is a response, keyed by its destination A.
  const bool is_req = IsBinding(dst_key);
  p.IsRequest = is_req;
  const uint64_t key = is_req ? SrcKey(p) : dst_key;
  const bool has_payload = !p.Payload.empty();
  const bool syn = (p.Flags & capture::kTcpSyn) != 0;
  const bool ack = (p.Flags & capture::kTcpAck) != 0;

  (is_req ? g_request_bytes : g_response_bytes)
      .fetch_add(p.HeaderLen + p.Payload.size(), std::memory_order_relaxed);
  // FIN or RST closes the connection in either direction. Its bytes were counted above, and an
  // unknown key is ignored.
  if ((p.Flags & (capture::kTcpFin | capture::kTcpRst)) != 0) {
    std::shared_ptr<TcpConnection> conn = TakeConnection(key);
    if (!conn) return;
    idleConnByUsage_->Remove(conn->usageListNode);
    conn->Close();  // the segment's own payload is not delivered
    EmitEvent(
        (p.Flags & capture::kTcpFin) != 0 ? ConnectionState::kCloseFin : ConnectionState::kCloseRst,
        conn->Info());
    return;
  }

  // Nothing but the capture task takes a connection out of the table, so the table's
  // reference keeps it alive for the rest of this segment.
  TcpConnection* conn = nullptr;
  if (std::shared_ptr<TcpConnection>* found = connections_.Find(TableKey(key))) {
    conn = found->get();
    if (!has_payload && !syn) {
      // A pure ACK or keep-alive. A connection waiting for a reply stays fresh.
      if (!conn->seenAck && is_req && conn->ackTs == 0 && ack) conn->ackTs = Nanos(p.Timestamp);
      // Only a connection whose last payload was a request is refreshed by a payloadless segment.
      if (conn->lastOpWasARequest) idleConnByUsage_->MoveToBack(conn->usageListNode);
      return;
    }
    idleConnByUsage_->MoveToBack(conn->usageListNode);
    if (!conn->seenAck) {
      if (!is_req && has_payload && conn->synTs != 0) {
        SynLatency(*conn, p);
        conn->seenAck = true;
      } else if (!(!has_payload && conn->synTs != 0 && (!is_req || !ack))) {
        conn->seenAck = true;
      }
    }
  } else {
    // Opens only on payload or SYN, and only for a request or a SYN. A server's SYN-ACK therefore
    // opens a connection, but an unknown server's payload does not.
    if (!(has_payload || syn) || !(is_req || syn)) return;
    // Evicts before inserting, so the table never exceeds `max_conn`.
    if (idleConnByUsage_->IsFull()) {
      const base::U64List::IdxType oldest = idleConnByUsage_->Front();
      const uint64_t old_key = idleConnByUsage_->Remove(oldest);
      DisposeConnection(old_key);
    }
    auto info = std::make_shared<ConnectionInfo>();
    info->key = key;
    info->client = is_req ? p.GetSrc() : p.GetDst();
    info->server = is_req ? p.GetDst() : p.GetSrc();
    // Without a factory, for example after Cleanup cleared it, the connection has no handler.
    std::unique_ptr<TcpConnectionHandler> handler =
        handlerFactory_ ? handlerFactory_(*info) : nullptr;
    std::shared_ptr<TcpConnection>& slot = connections_.TryEmplace(TableKey(key));
    // A key evicted above may be the very key being opened again.
    slot = std::make_shared<TcpConnection>(std::move(info), std::move(handler),
                                           settings.streamLengthLimit);
    tableSize_.store(connections_.size(), std::memory_order_relaxed);
    conn = slot.get();
    // The node is kept on the connection so that later FIN/RST, eviction and DropForgotten can
    // remove it from the usage list.
    conn->usageListNode = idleConnByUsage_->PushBack(key);
    if (settings.syncMode == CapSyncMode::kAsync) SwitchToAsync(*conn);
    // Only a client's bare SYN starts latency timing. Anything else is a connection picked up
    // mid-stream and is treated as already acknowledged.
    if (is_req && syn && !ack && !has_payload) {
      conn->synTs = Nanos(p.Timestamp);
      EmitEvent(ConnectionState::kOpenSyn, conn->Info());
    } else {
      conn->seenAck = true;
      EmitEvent(ConnectionState::kOpenNoSyn, conn->Info());
    }
  }

  if (has_payload) {
    conn->lastOpWasARequest = is_req;
    // A flag on its own (the watchdog orders nothing by it): a plain store.
    (is_req ? g_request_seen : g_response_seen).store(1, std::memory_order_relaxed);
  }

  switch (conn->syncStatus.load()) {
    case kStatusSync: {
      // Segment(p) is a view of libpcap's buffer, so whatever the reassembly keeps past this call
      // must have been saved by it.
      const TcpConnection::PushResult r = conn->PushPacket(Segment(p));
      if (r.abandon) {
        uint32_t expected = kStatusSync;
        // The status can change concurrently. When it has already become async, the async-ignored
        // state is tried instead, and the buffers are cleared only by the call that changed the
        // status.
        bool changed = conn->syncStatus.compare_exchange_strong(expected, kStatusSyncIgnored);
        if (!changed && expected == kStatusAsync) {
          changed = conn->syncStatus.compare_exchange_strong(expected, kStatusAsyncIgnored);
        }
        if (changed) {
          conn->request.Clear();
          conn->response.Clear();
        }
        EmitEvent(ConnectionState::kEncrypted, conn->Info());
      } else if (r.retained && settings.syncMode == CapSyncMode::kAuto) {
        SwitchToAsync(*conn);
      }
      break;
    }
    case kStatusAsync:
      // A saved copy, because the queued segment outlives this callback's buffer.
      conn->Enqueue(Segment::Copy(p));  // dropped if the strand has ended
      break;
    default:
      break;  // abandoned, closing or closed
  }
}

void TcpConnectionSniffer::Run(uint32_t max_conn) {
  std::exception_ptr failure;
  try {
    {
      std::lock_guard lock(Reg().mu);
      idleConnByUsage_ = std::make_unique<base::U64List>(max_conn);
      bindingKeys_.clear();
      for (const capture::TcpAddr& b : bindings_) bindingKeys_.push_back(EndpointKey(b.ip, b.port));
      std::sort(bindingKeys_.begin(), bindingKeys_.end());
      bindingKeys_.erase(std::unique(bindingKeys_.begin(), bindingKeys_.end()), bindingKeys_.end());
      // Replaces any earlier sniffer registered for the same device name.
      Reg().sniffers[device_] = shared_from_this();
    }
    std::shared_ptr<TcpPacketGenerator> src;
    {
      std::lock_guard lock(Reg().mu);
      src = source_;
    }
    if (src) {
      host::NetNamespaceScope in_capture_namespace;
      src->LoopWithCallbackAllocless(0, [&](capture::TcpPacket& p) {
        // An exception must not unwind through libpcap's C frames: stop the loop and
        // rethrow it below.
        try {
          HandleSegment(p);
          // False keeps the loop running; true stops it.
          return false;
        } catch (...) {
          failure = std::current_exception();
          return true;
        }
      });
    }
    // Cleanup runs only after a loop that ended without an exception. The teardown below runs on
    // every path.
    if (failure) std::rethrow_exception(failure);
    Cleanup();
  } catch (const std::exception& e) {
    log::Warnf("TCP sniffer exiting with panic: [{}] {}", device_, e.what());
  } catch (...) {
    log::Warnf("TCP sniffer exiting with panic: [{}] unknown failure", device_);
  }
  std::shared_ptr<TcpPacketGenerator> src;
  {
    std::lock_guard lock(Reg().mu);
    auto it = Reg().sniffers.find(device_);
    // Unregisters only if this sniffer is still the one registered.
    if (it != Reg().sniffers.end() && it->second.get() == this) Reg().sniffers.erase(it);
    // `source_` becomes null under the lock, so Source and BreakLoop see that from now on. The
    // source is closed after the lock is released.
    src = std::move(source_);
    if (settings.exitedCh) {
      settings.exitedCh->Close();
      settings.exitedCh.reset();
    }
  }
  if (src) src->Close();
  // Ends the capture loops of all the other sniffers.
  NukeAllSniffers();
}

void TcpConnectionSniffer::Cleanup() {
  DropForgotten();
  handlerFactory_ = nullptr;
  std::vector<std::shared_ptr<TcpConnection>> open;
  open.reserve(connections_.size());
  // Collected first, so the table is not walked while the connections are being closed.
  connections_.ForEach([&](uint64_t, std::shared_ptr<TcpConnection>& c) { open.push_back(c); });
  for (auto& conn : open) conn->Close();  // no close events for these
  open.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every millisecond for up to five seconds for strands to report AsyncTaskEnded.
  while (activeAsyncConns_.load() >= 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (int32_t n = activeAsyncConns_.load(); n >= 1) {
    log::Warnf("[{}] TCP sniffer: exiting with {} async conns still active", device_, n);
  } else {
    log::Debugf("[{}] TCP sniffer: exiting", device_);
  }
  // Takes failures that strands queued while they ended, before the table is emptied.
  DropForgotten();
  connections_.Clear();
  tableSize_.store(0, std::memory_order_relaxed);
  idleConnByUsage_.reset();
}

}  // namespace nb::tcp

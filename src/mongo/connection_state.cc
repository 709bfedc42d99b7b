#include "mongo/connection_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "base/thread_spares.h"
#include "digest/digest_id.h"
#include "digest/digest_length.h"
#include "log/log.h"
#include "mongo/framing.h"
#include "mongo/opcodes.h"

namespace nb::mongo {
namespace {

constexpr size_t kCorruptDumpLen = 100;

std::atomic<uint64_t> g_skipped_messages{0};

const char* Dir(bool isRequest) { return isRequest ? "Request" : "Response"; }

std::string OffsetText(const tcp::Offset& o) {
  return fmt::format("{{{} {}}}", o.packetIx, o.packetOffset);
}

}  // namespace

uint64_t SkippedMessageCount() { return g_skipped_messages.load(std::memory_order_relaxed); }

std::string_view StateName(uint8_t state) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "ST_INIT",           "ST_RESET",         "ST_REQ_PROCESSING", "ST_REQ_PROCESSED",
      "ST_RSP_PROCESSING", "ST_RSP_PROCESSED", "ST_CORRUPTED_REQ",  "ST_CORRUPTED_RSP"};
  return state < kNames.size() ? kNames[state] : std::string_view();
}

MongoDBConnectionState::MongoDBConnectionState(EventQueue& events) : events_(events) { OnClear(); }

tcp::TcpConnectionHandlerFactory MongoHandlerFactory(EventQueue& events) {
  return [&events](const tcp::ConnectionInfo&) -> std::unique_ptr<tcp::TcpConnectionHandler> {
    return std::make_unique<MongoDBConnectionState>(events);
  };
}

void MongoDBConnectionState::SetReader(tcp::TcpReader& r, const tcp::Offset& at) const {
  r.ix = at.packetIx;
  r.offset = at.packetOffset;
  r.Stream().ValidateStream(r.ix, r.offset);
}

tcp::DecoderResponse MongoDBConnectionState::OnRequest(tcp::Time ts, tcp::TcpReader* reader) {
  if (state_ == ST_CORRUPTED_REQ) {
    startingOffset_.Reset();  // requests are dropped while the request side is corrupted
    return tcp::DecoderResponse::kDone;
  }
  if (state_ == ST_HTTP_SEEN || state_ == ST_HTTP_REPORTED) return tcp::DecoderResponse::kDone;
  if (origin_.empty() && reader != nullptr) origin_ = reader->GetOrigin();

  if (state_ == ST_CORRUPTED_RSP) {
    log::Debugf("{{{}}} #### OnRequest recovering from ST_CORRUPTED_RSP", origin_);
    startingOffset_.Reset();
    onRequestFinishTs_ = onResponseFinishTs_ = tcp::Time{};
    state_ = ST_RESET;
    deleteAllPendings();
  } else if (state_ == ST_INIT) {
    log::Debugf("{{{}}} #### OnRequest state {} {}", origin_, state_, StateName(state_));
    state_ = ST_RESET;
  } else if (log::Enabled(log::kDebug)) {  // the offset text is built only when logged
    log::Debugf("{{{}}} #### OnRequest state {} {} ofs={} reader={}", origin_, state_,
                StateName(state_), OffsetText(startingOffset_), reader != nullptr);
  }

  if (reader == nullptr) {
    startingOffset_.Reset();
    if (!pending_.empty())
      log::Debugf("{{{}}} *** OnRequest EOF and {} pendings", origin_, pending_.size());
    return tcp::DecoderResponse::kDone;
  }
  if (state_ == ST_RESET) {
    // A request after a reset: whatever was pending will get no reply.
    sendAllPendings("OnRequest overdue");
  } else if (state_ == ST_REQ_PROCESSING) {
    SetReader(*reader, startingOffset_);  // continue the incomplete message
  }
  state_ = ST_REQ_PROCESSING;
  onRequestFinishTs_ = ts;
  return ProcessLoop(*reader, true);
}

tcp::DecoderResponse MongoDBConnectionState::OnResponse(tcp::Time ts, tcp::TcpReader* reader) {
  if (state_ == ST_HTTP_REPORTED) return tcp::DecoderResponse::kDone;
  if (state_ == ST_HTTP_SEEN) {
    state_ = ST_HTTP_REPORTED;
    onResponseFinishTs_ = ts;
    sendAllPendings("OnResponse NUKED");  // delivers the HTTP event
    return tcp::DecoderResponse::kDone;
  }
  if (state_ == ST_CORRUPTED_REQ || state_ == ST_CORRUPTED_RSP) {
    state_ = ST_CORRUPTED_RSP;
    startingOffset_.Reset();
    return tcp::DecoderResponse::kDone;
  }
  if (log::Enabled(log::kDebug)) {
    log::Debugf("{{{}}} #### OnResponse state {} {} ofs={}", origin_, state_, StateName(state_),
                OffsetText(startingOffset_));
  }
  if (reader == nullptr) {
    onResponseFinishTs_ = ts;
    startingOffset_.Reset();
    sendAllPendings("OnResponse EOF");
    return tcp::DecoderResponse::kDone;
  }
  if (state_ == ST_REQ_PROCESSED || state_ == ST_RSP_PROCESSING || state_ == ST_RSP_PROCESSED) {
    state_ = ST_RSP_PROCESSING;
    onResponseFinishTs_ = ts;
    SetReader(*reader, startingOffset_);
    return ProcessLoop(*reader, false);
  }
  // A reply with no completed request; an incomplete request is abandoned.
  startingOffset_.Reset();
  return tcp::DecoderResponse::kDone;
}

void MongoDBConnectionState::OnReset() {
  if (state_ == ST_HTTP_SEEN || state_ == ST_HTTP_REPORTED) return;
  log::Debugf("{{{}}} #### OnReset state {} {}", origin_, state_, StateName(state_));
  sendAllPendings("OnReset");
  startingOffset_.Reset();
  onRequestFinishTs_ = onResponseFinishTs_ = tcp::Time{};
  state_ = ST_RESET;
}

void MongoDBConnectionState::OnClear() {
  log::Debugf("{{{}}} #### OnClear state {} {}", origin_, state_, StateName(state_));
  sendAllPendings("OnClear");
  clearConnection();
}

void MongoDBConnectionState::clearConnection() {
  startingOffset_.Reset();
  onRequestFinishTs_ = onResponseFinishTs_ = tcp::Time{};
  origin_.clear();
  deleteAllPendings();
  cursors_.clear();
  cursorLru_.reset();
  user_ = kUnknownUser;
  state_ = ST_INIT;
}

tcp::DecoderResponse MongoDBConnectionState::Finish(tcp::TcpReader& r) {
  startingOffset_.Reset();
  r.Stream().Clear();
  r.ix = 0;
  r.offset = 0;
  return tcp::DecoderResponse::kDone;
}

tcp::DecoderResponse MongoDBConnectionState::ProcessLoop(tcp::TcpReader& r, bool isRequest) {
  const char* dir = Dir(isRequest);
  int i = 0;
  // A message read ahead by the getlasterror rule. On the heap, and one message
  // record per thread for every loop (each validator replaces the last record;
  // the header fields are set anew): making a record clears all its ~300 bytes,
  // a third of what this loop itself spent per message. A loop never runs inside
  // another on one thread: decoders do not call back into the tracker. What the
  // last message's record still holds stays until the next message replaces it.
  std::unique_ptr<MongoMsg> carried;
  thread_local MongoMsg msg;
  for (;;) {
    if (carried) {
      msg = std::move(*carried);
      carried.reset();
    } else {
      if (!r.Readable(1)) {
        log::Debugf("{{{}}} {} consumed packets containing {} msg", origin_, dir, i);
        if (state_ == ST_REQ_PROCESSING || state_ == ST_RSP_PROCESSING) ++state_;
        return Finish(r);
      }
      Unreadable unreadable;
      if (auto got = GetMsg(r, isRequest, msg, &unreadable); !got.ok()) {
        if (IsSSL(got)) return tcp::DecoderResponse::kEncrypted;
        if (IsEndOfData(got)) {
          startingOffset_ = r.TrimAndSave();
          return tcp::DecoderResponse::kNeedMore;
        }
        if (i == 0 && IsHTTP(got)) {
          log::Debugf("{{{}}} ### HTTP detected, conn nuked: {}", origin_, got.message());
          addCustomErrorQuery("HTTP_TO_NATIVE_PORT", got.message(),
                              "http detected in native driver port");
          state_ = ST_HTTP_SEEN;
          return Finish(r);
        }
        if (unreadable.length != 0) {
          SkipUnreadable(r, unreadable, isRequest, got.message(), i++);
          continue;
        }
        // The framing itself is in doubt: where the next message starts is unknown.
        setCorrupted(got.message(), "ProcessLoop");
      }
    }

    if (state_ < ST_CORRUPTED_REQ && !isRequest && !skipped_.empty() && AnswersSkipped(msg.rspTo)) {
      log::Debugf("{{{}}} {}[{}] reply to a skipped request rspTo={}", origin_, dir, i, msg.rspTo);
    } else if (state_ < ST_CORRUPTED_REQ) {
      const PayloadType* type = LookupOpcode(msg.op, isRequest);
      if (type != nullptr && type->processor != nullptr) {
        if (type->needGetLastErr) {
          // A write gets no reply of its own; a getlasterror right behind it
          // lends it its request id, and its reply completes the write.
          msg.reqID = 0;
          MongoMsg ahead;
          if (GetMsg(r, isRequest, ahead).ok()) {
            const auto* q = std::get_if<OpQuery>(&ahead.opArgs);
            if (ahead.op == kOpQuery && ahead.reqID != 0 && q != nullptr &&
                q->method == "getlasterror") {
              msg.reqID = ahead.reqID;
            } else {
              carried = std::make_unique<MongoMsg>(std::move(ahead));
            }
          }
        }
        if (auto st = type->processor(*this, msg); !st.ok()) {
          setCorrupted(
              fmt::format("corruption detected processing {}[{}] op=[{}] reqID={} rspTo={} "
                          "args={} err=[{}]",
                          dir, i, OpcodeDisplay(msg.op), msg.reqID, msg.rspTo,
                          DescribeArgs(msg.opArgs), st.message()),
              "ProcessLoop");
        }
        // Describing the arguments costs more than decoding many a message:
        // only when the line is logged.
        if (state_ < ST_CORRUPTED_REQ && log::Enabled(log::kDebug)) {
          log::Debugf("{{{}}} {}[{}] processed op=[{}] reqID={} rspTo={} args={}", origin_, dir, i,
                      OpcodeDisplay(msg.op), msg.reqID, msg.rspTo, DescribeArgs(msg.opArgs));
        }
      }
    }

    ++i;
    if (state_ >= ST_CORRUPTED_REQ) {
      DumpCorrupted(r, dir, i - 1);
      return Finish(r);
    }
  }
}

// A message whose framing was sound but whose body could not be used: only it
// is lost. Marking the connection corrupted would drop every request pending on
// it, and the rest of the batch with them, for one message the next one
// follows right after.
void MongoDBConnectionState::SkipUnreadable(tcp::TcpReader& r, const Unreadable& u, bool isRequest,
                                            std::string_view error, int i) {
  g_skipped_messages.fetch_add(1, std::memory_order_relaxed);
  log::Debugf("{{{}}} {}[{}] skipped unreadable message: {}", origin_, Dir(isRequest), i, error);
  (void)r.Seek(u.length, 1);
  // Its reply will name it: skip that too rather than take it for a stray reply.
  if (isRequest && u.reqID != 0) {
    if (skipped_.size() >= kMaxPending) skipped_.erase(skipped_.begin());
    skipped_.push_back(u.reqID);
  }
}

bool MongoDBConnectionState::AnswersSkipped(uint32_t responseTo) {
  auto it = std::find(skipped_.begin(), skipped_.end(), responseTo);
  if (it == skipped_.end()) return false;
  skipped_.erase(it);
  return true;
}

void MongoDBConnectionState::DumpCorrupted(tcp::TcpReader& r, std::string_view dir, int i) {
  if (!log::Enabled(log::kDebug)) return;
  // The saved offset may belong to the other direction's last incomplete
  // message; a dump must never read from a position this stream lacks.
  const tcp::TcpStream& s = r.Stream();
  const tcp::Offset& o = startingOffset_;
  const bool fits = o.packetIx < s.Count() && o.packetOffset <= s.packets[o.packetIx].Len();
  SetReader(r, fits ? o : tcp::Offset{});
  const uint32_t avail = r.PayloadStats().readable_bytes;
  std::vector<uint8_t> bytes(std::min<size_t>(avail, kCorruptDumpLen));
  (void)r.Read(bytes);
  std::string printable;
  std::string hex;
  for (uint8_t b : bytes) {
    printable.push_back(b < 32 || b > 126 ? '.' : static_cast<char>(b));
    hex += fmt::format("{:02x}", b);
  }
  log::Debugf("{{{}}} {}[{}] ### corrupted {}:[{}][{}]", origin_, dir, i, avail, printable, hex);
}

void MongoDBConnectionState::setCorrupted(std::string_view text, std::string_view caller) {
  if (state_ >= ST_CORRUPTED_REQ) return;
  state_ = (state_ == ST_RSP_PROCESSING || state_ == ST_RSP_PROCESSED) ? ST_CORRUPTED_RSP
                                                                       : ST_CORRUPTED_REQ;
  deleteAllPendings();
  log::Debugf("{{{}}} FN={} ERR=[{}]", origin_, caller, text);
}

namespace {

void FreeQueryState(QueryState* qs) { delete qs; }

// Enough for the requests awaiting replies on a few busy connections.
using QueryStateSpares = base::ThreadSpares<QueryState, 64, FreeQueryState>;

// A spare keeps the storage of its strings up to this size.
constexpr size_t kSpareTextKept = 256;

void ClearText(std::string& s) {
  if (s.capacity() > kSpareTextKept) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

}  // namespace

void QueryStateRelease::operator()(QueryState* qs) const {
  qs->evt.reset();
  ClearText(qs->method);
  ClearText(qs->metArg);
  qs->cursorID = 0;
  qs->reqID = 0;
  QueryStateSpares::Give(qs);
}

QueryStatePtr MakeQueryState() {
  QueryState* qs = QueryStateSpares::Take();
  return QueryStatePtr(qs != nullptr ? qs : new QueryState());
}

QueryStatePtr MongoDBConnectionState::NewQueryState(const MongoMsg& msg) const {
  QueryStatePtr qs = MakeQueryState();
  qs->evt = NewMongoQueryEvent();
  qs->evt->origin = origin_;
  qs->evt->user = user_;
  qs->evt->timestamp = onRequestFinishTs_;
  qs->reqID = msg.reqID;
  return qs;
}

void MongoDBConnectionState::addPending(RunningCommand cmd) {
  if (pending_.size() >= kMaxPending) {
    RunningCommand oldest = std::move(pending_.front());
    pending_.erase(pending_.begin());
    sendCustomEvent(std::move(oldest));
  }
  pending_.push_back(std::move(cmd));
}

void MongoDBConnectionState::PendOrSend(int32_t command, QueryStatePtr qs) {
  RunningCommand cmd{command, std::move(qs)};
  if (cmd.params->reqID != 0) {
    addPending(std::move(cmd));
  } else {
    sendCustomEvent(std::move(cmd));
  }
}

std::optional<RunningCommand> MongoDBConnectionState::getSpecificQSPending(uint32_t responseTo) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->params != nullptr && it->params->reqID == responseTo) {
      RunningCommand cmd = std::move(*it);
      pending_.erase(it);
      return cmd;
    }
  }
  return std::nullopt;
}

void MongoDBConnectionState::sendCustomEvent(RunningCommand cmd) {
  if (cmd.params == nullptr || cmd.params->evt == nullptr) {
    log::Warnf("sendCustomEvent: params nil");
    return;
  }
  std::shared_ptr<MongoQueryEvent> evt = std::move(cmd.params->evt);
  evt->requestID = cmd.params->reqID;
  if (onResponseFinishTs_ != tcp::Time{}) {
    evt->duration = std::max(
        Duration(0), std::chrono::duration_cast<Duration>(onResponseFinishTs_ - evt->timestamp));
  }
  (void)events_.Send(std::move(evt));
}

void MongoDBConnectionState::sendAllPendings(std::string_view reason) {
  if (pending_.empty()) return;
  log::Debugf("{{{}}} *** {} has {} pending", origin_, reason, pending_.size());
  std::vector<RunningCommand> all = std::move(pending_);
  pending_.clear();
  for (auto& cmd : all) sendCustomEvent(std::move(cmd));
}

void MongoDBConnectionState::deleteAllPendings() {
  log::Debugf("deleteAllPendings {}", pending_.size());
  pending_.clear();
  skipped_.clear();
}

void MongoDBConnectionState::addCustomErrorQuery(std::string errorName, std::string text,
                                                 std::string digestText) {
  QueryStatePtr qs = MakeQueryState();
  auto& e = *(qs->evt = NewMongoQueryEvent());
  e.truncated = digest::CutDigest(digestText);
  e.query = digest::DigestID(digestText);
  e.origin = origin_;
  e.digest = std::move(digestText);
  e.text = std::move(text);
  e.errors = std::move(errorName);
  e.action = "query";
  e.verb = "invalid";
  e.database = "unknown_database";
  e.user = kUnknownUser;
  e.timestamp = onRequestFinishTs_;
  addPending(RunningCommand{0, std::move(qs)});
}

const CursoredQuery* MongoDBConnectionState::FindCursor(uint64_t id) const {
  auto it = cursors_.find(id);
  return it == cursors_.end() ? nullptr : &it->second;
}

void MongoDBConnectionState::ForgetCursor(uint64_t id) {
  if (cursorLru_ == nullptr) return;
  cursors_.erase(id);
  (void)cursorLru_->Evict(id);
}

void MongoDBConnectionState::TrackReplyCursor(uint64_t c, const QueryState& request) {
  const MongoQueryEvent& e = *request.evt;
  if (c == 0) {
    ForgetCursor(request.cursorID);
    return;
  }
  if (cursorLru_ == nullptr) {
    cursorLru_ = std::make_unique<base::U64Lru>(kMaxCursors);
    cursors_[c] = CursoredQuery{e.query, e.digest, e.verb};
    (void)cursorLru_->Push(c);
    return;
  }
  if (request.cursorID == c && cursors_.contains(c)) {
    (void)cursorLru_->Push(c);  // a get_more continuing the cursor
    return;
  }
  ForgetCursor(request.cursorID);
  cursors_[c] = CursoredQuery{e.query, e.digest, e.verb};
  auto [evicted, result] = cursorLru_->Push(c);
  if (result == base::LruResult::kEvicted) cursors_.erase(evicted);
}

}  // namespace nb::mongo

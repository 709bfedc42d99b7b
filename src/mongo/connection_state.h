// MongoDBConnectionState: the MongoDB decoder of one TCP connection. The
// tracker hands it each direction's buffered data; it cuts and decodes whole
// messages, keeps the requests awaiting their reply (at most 32) and the open
// cursors (at most 256), and puts every finished operation on the shared
// events queue as a QueryEvent. It treats the two directions as strictly
// alternating, recovers from undecodable data at the next request after a
// reply, and recognises HTTP and TLS spoken to the database port.
//
// Every call runs on the one task that feeds the connection; no lock is
// taken. Sending on a full events queue waits: a slow consumer holds up the
// connection's feeder rather than lose events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/u64_lru.h"
#include "mongo/framing.h"
#include "mongo/query_event.h"
#include "mongo/wire.h"
#include "tcp/handler.h"

namespace nb::mongo {

using EventQueue = base::Chan<std::shared_ptr<QueryEvent>>;
inline constexpr size_t kEventQueueCapacity = 1024;
inline constexpr size_t kMaxPending = 32;
inline constexpr uint32_t kMaxCursors = 256;

enum MongoDBTransactionState : uint8_t {
  ST_INIT = 0,
  ST_RESET = 1,
  ST_REQ_PROCESSING = 2,
  ST_REQ_PROCESSED = 3,
  ST_RSP_PROCESSING = 4,
  ST_RSP_PROCESSED = 5,
  ST_CORRUPTED_REQ = 6,
  ST_CORRUPTED_RSP = 7,
  ST_HTTP_SEEN = 8,      // the synthetic HTTP event waits for the response side
  ST_HTTP_REPORTED = 9,  // the connection is ignored from now on
};

// The name a log line prints for a state (empty for the HTTP states).
std::string_view StateName(uint8_t state);

// A request being built or awaiting its reply (`queryState`).
struct QueryState {
  // Made with make_shared: the event and the count its consumers share are one
  // allocation.
  std::shared_ptr<MongoQueryEvent> evt;
  std::string method;  // command verb
  std::string metArg;  // the argument the command parser extracted
  uint64_t cursorID = 0;
  uint32_t reqID = 0;  // the id a reply must answer; 0 expects no reply
};

// A request state is made and let go of for every request: a released one goes,
// cleared, to the thread's few spares and serves a later request.
struct QueryStateRelease {
  void operator()(QueryState* qs) const;
};
using QueryStatePtr = std::unique_ptr<QueryState, QueryStateRelease>;
// An empty request state (a spare of the thread's when it has one).
QueryStatePtr MakeQueryState();

struct RunningCommand {
  int32_t command = 0;  // 2004 for OP_QUERY, OP_MSG and OP_GET_MORE
  QueryStatePtr params;
};

struct CursoredQuery {
  uint64_t queryId = 0;
  std::string digest;
  std::string verb;
};

class MongoDBConnectionState final : public tcp::TcpConnectionHandler {
 public:
  // `events` must outlive the state. Starts cleared.
  explicit MongoDBConnectionState(EventQueue& events);

  tcp::DecoderResponse OnRequest(tcp::Time ts, tcp::TcpReader* reader) override;
  tcp::DecoderResponse OnResponse(tcp::Time ts, tcp::TcpReader* reader) override;
  void OnReset() override;
  void OnClear() override;

  uint8_t State() const { return state_; }
  size_t PendingCount() const { return pending_.size(); }
  const std::string& User() const { return user_; }

  // --- for the opcode processors ---
  // A request state whose event carries the connection's origin and user and
  // the time of the request batch.
  QueryStatePtr NewQueryState(const MongoMsg& msg) const;
  void addPending(RunningCommand cmd);
  // Parks the request when it expects a reply, else sends it now.
  void PendOrSend(int32_t command, QueryStatePtr qs);
  // Takes out the first pending request with this request id.
  std::optional<RunningCommand> getSpecificQSPending(uint32_t responseTo);
  void sendCustomEvent(RunningCommand cmd);
  void SetUser(std::string user) { user_ = std::move(user); }
  // Cursor tracking; the map and its LRU exist from the first cursor on.
  const CursoredQuery* FindCursor(uint64_t id) const;
  void ForgetCursor(uint64_t id);
  void TrackReplyCursor(uint64_t reply_cursor, const QueryState& request);
  bool HasCursors() const { return cursorLru_ != nullptr; }

 private:
  tcp::DecoderResponse ProcessLoop(tcp::TcpReader& r, bool isRequest);
  tcp::DecoderResponse Finish(tcp::TcpReader& r);
  void setCorrupted(std::string_view text, std::string_view caller);
  void DumpCorrupted(tcp::TcpReader& r, std::string_view dir, int i);
  void sendAllPendings(std::string_view reason);
  void deleteAllPendings();
  void addCustomErrorQuery(std::string errorName, std::string text, std::string digestText);
  void clearConnection();
  void SetReader(tcp::TcpReader& r, const tcp::Offset& at) const;
  void SkipUnreadable(tcp::TcpReader& r, const Unreadable& u, bool isRequest,
                      std::string_view error, int i);
  bool AnswersSkipped(uint32_t responseTo);

  EventQueue& events_;
  uint8_t state_ = ST_INIT;
  tcp::Offset startingOffset_;
  tcp::Time onRequestFinishTs_{};
  tcp::Time onResponseFinishTs_{};
  std::string origin_;
  std::string user_ = kUnknownUser;
  // At most kMaxPending entries; a vector because an empty one allocates
  // nothing, where an empty deque takes ~600 bytes of every tracked connection.
  std::vector<RunningCommand> pending_;
  // Request ids of requests skipped as unreadable, whose replies are skipped in
  // turn instead of matching nothing; at most kMaxPending, oldest first.
  std::vector<uint32_t> skipped_;
  std::unordered_map<uint64_t, CursoredQuery> cursors_;
  std::unique_ptr<base::U64Lru> cursorLru_;
};

// Messages skipped because their body could not be used while their framing
// was sound, by all connections since the process started.
uint64_t SkippedMessageCount();

// The handler factory of the connection tracker: one decoder per connection,
// all bound to the shared events queue, which must outlive them.
tcp::TcpConnectionHandlerFactory MongoHandlerFactory(EventQueue& events);

}  // namespace nb::mongo

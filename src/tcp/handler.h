// The contract between the connection tracker and the protocol decoder attached to
// each tracked connection, and the connection event codes the tracker emits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tcp/reader.h"

namespace nb::tcp {

using Time = std::chrono::system_clock::time_point;
// The time passed with deliveries that belong to no particular segment.
inline constexpr Time kZeroTime{};

// A decoder's answer to the first delivery of a turn.
enum class DecoderResponse : uint8_t {
  kNeedMore = 0,   // no complete message yet; the decoder trimmed what it consumed
  kDone = 1,       // everything consumed
  kEncrypted = 2,  // not our protocol: stop tracking this connection's data
};

// Connection events, as sent on the sniffer's event queue.
enum class ConnectionState : uint8_t {
  kOpenSyn = 1,
  kOpenNoSyn = 2,
  kOpenHint = 3,
  kCloseFin = 4,
  kCloseRst = 5,
  kCloseLru = 6,
  kCloseHint = 7,
  kCloseDecoder = 8,
  kEncrypted = 9,
};

// "open.syn", "close.fin", ... ("unknown" for values outside the table).
std::string_view MetricWord(ConnectionState state);

// Who a tracked connection is: its key and both endpoint texts. Made once when the
// connection opens and shared, read-only, by its events.
struct ConnectionInfo {
  uint64_t key = 0;
  std::string client;  // "a.b.c.d:port" or "[v6]:port"
  std::string server;
};

struct ConnectionEvent {
  ConnectionState state{};
  std::shared_ptr<const ConnectionInfo> conn;
};

// Implemented by the protocol decoder of one connection. Called by one task at a time:
// the capture task for a sync connection, the connection's strand for an async one.
// Exceptions thrown by a handler are unexpected failures (see TcpConnectionSniffer).
class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;
  // The connection ends or starts over: flush what is held and forget all state.
  virtual void OnClear() = 0;
  // Client-to-server data. A null reader means no more data follows for this turn.
  virtual DecoderResponse OnRequest(Time ts, TcpReader* reader) = 0;
  // The turn sequence became inconsistent: drop a partly decoded message.
  virtual void OnReset() = 0;
  // Server-to-client data; same rules as OnRequest.
  virtual DecoderResponse OnResponse(Time ts, TcpReader* reader) = 0;
};

// Makes the handler of a new connection; called on the capture task under the
// registry lock, once per connection.
using TcpConnectionHandlerFactory =
    std::function<std::unique_ptr<TcpConnectionHandler>(const ConnectionInfo&)>;

// Where the reassembly of new connections runs.
enum class CapSyncMode : uint8_t { kSync = 0, kAsync = 1, kAuto = 2 };

// "sync", "async", "auto" in any letter case; nullopt otherwise.
std::optional<CapSyncMode> ParseCapSyncMode(std::string_view text);
std::string_view CapSyncModeName(CapSyncMode mode);

}  // namespace nb::tcp

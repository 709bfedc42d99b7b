// TcpConnectionSniffer: tracks the TCP connections to the monitored server endpoints
// seen by one packet source. For every segment it finds the direction (by the set of
// binding keys) and the connection (by its client-endpoint key), creates connections
// and evicts the least recently used one when the table is full, closes them on FIN or
// RST, emits connection events, and hands the segment to the connection's reassembly:
// on the capture task (sync), or through the connection's queue to its strand (async;
// auto switches a connection to async once it holds a segment).
//
// The connection table and its usage list belong to the capture task (the thread
// running Run, or a test feeding HandleSegment): only it reads or changes them, so a
// segment takes no lock. Other threads see the table's size through an atomic count
// (TableSize, GetPacketStats), and a strand's ForgetFailed is queued under a lock of
// its own and applied by the capture task before its next segment (and at the end of
// Run).
//
// Process-wide: a registry of running sniffers by device name and their sources,
// guarded by one registry lock; byte counters (atomic); the request-seen/response-seen
// flags read by the network watchdog. No decoder runs under a lock, and no queue is
// waited on while holding one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/result.h"
#include "base/u64_list.h"
#include "base/u64_map.h"
#include "capture/devices.h"
#include "capture/packet.h"
#include "capture/pcap.h"
#include "tcp/connection.h"
#include "tcp/handler.h"
#include "tcp/packet_source.h"

namespace nb::tcp {

// Settings of the connection table, given before Run.
struct SnifferSettings {
  CapSyncMode syncMode = CapSyncMode::kSync;
  uint32_t streamLengthLimit = 400;  // segments per direction and turn; 0: no limit
  // Optional queues; each must outlive the sniffer's Run and its async connections.
  base::Chan<ConnectionEvent>* connectionEvent = nullptr;
  base::Chan<std::chrono::nanoseconds>* synResponseChan = nullptr;
  std::shared_ptr<base::Chan<bool>> exitedCh;  // closed when Run ends
};

// The largest connection limit: the index list addresses slots with 32 bits.
inline constexpr int64_t kMaxConnLimit = 0xFFFFFFFE;

class TcpConnectionSniffer : public AsyncOwner,
                             public std::enable_shared_from_this<TcpConnectionSniffer> {
 public:
  // Installs `filter` on the source (retrying once with "tcp" for "ip proto \tcp" when
  // libpcap does not know that protocol name) and makes the sniffer. An empty filter is
  // not installed (the capture helper filters itself).
  static base::Result<std::shared_ptr<TcpConnectionSniffer>> Setup(
      std::string device, std::shared_ptr<TcpPacketGenerator> source, const std::string& filter,
      std::vector<capture::TcpAddr> bindings, TcpConnectionHandlerFactory factory);

  SnifferSettings settings;

  // Runs the capture loop until it is broken, the input ends or capture fails, then
  // closes every connection and unregisters. max_conn is the table size (1..kMaxConnLimit).
  // The end of any sniffer breaks the loops of all others.
  void Run(uint32_t max_conn);

  // The segment callback (capture task). Public so that tests can feed segments.
  void HandleSegment(capture::TcpPacket& p);

  // The source's statistics with ConnTracked filled, while the sniffer is registered.
  base::Result<capture::Stat> GetPacketStats();
  // The packet source, kept by the caller to follow its progress during and after Run;
  // null once Run has ended.
  std::shared_ptr<TcpPacketGenerator> Source();
  // Process-wide (request bytes, response bytes) seen by all sniffers.
  static std::pair<uint64_t, uint64_t> GetGlobalStats();
  // Breaks the capture loop of every registered sniffer.
  static void NukeAllSniffers();
  // The activity flags, set to 1 by segments with payload; the watchdog clears them.
  static std::atomic<uint32_t>& RequestSeen();
  static std::atomic<uint32_t>& ResponseSeen();

  void BreakLoop();
  const std::string& DeviceName() const override { return device_; }
  // Number of connections whose strand is running.
  int32_t ActiveAsyncConns() const { return activeAsyncConns_.load(); }
  // Tracked connections (0 outside Run).
  size_t TableSize();

  // AsyncOwner.
  void EmitEvent(ConnectionState state, const std::shared_ptr<const ConnectionInfo>& c) override;
  void ForgetFailed(const TcpConnection& conn) override;
  void AsyncTaskEnded() override;

  TcpConnectionSniffer(std::string device, std::shared_ptr<TcpPacketGenerator> source,
                       std::vector<capture::TcpAddr> bindings, TcpConnectionHandlerFactory factory);

 private:
  void SwitchToAsync(TcpConnection& conn);
  // Takes a connection out of the table (capture task).
  std::shared_ptr<TcpConnection> TakeConnection(uint64_t key);
  void DisposeConnection(uint64_t key);
  // Drops the connections that ForgetFailed queued, when still in the table.
  void DropForgotten();
  bool IsBinding(uint64_t key) const;
  void SynLatency(TcpConnection& conn, const capture::TcpPacket& p);
  // A connection key with its high half folded into the low one (one to one):
  // the table hashes by multiplying, and when the address and the port of new
  // clients step up together, raw keys form a progression whose products
  // bunch up (5.7 probes per lookup instead of 1.2 for 250 such keys in 512
  // entries).
  static uint64_t TableKey(uint64_t key) { return key ^ (key >> 32); }
  void Cleanup();

  const std::string device_;
  std::shared_ptr<TcpPacketGenerator> source_;  // registry lock; null once closed
  const std::vector<capture::TcpAddr> bindings_;
  // Capture task.
  TcpConnectionHandlerFactory handlerFactory_;
  std::vector<uint64_t> bindingKeys_;  // ascending, no duplicates; usually one or two
  // Capture task: the connections by TableKey of their key, and their usage order.
  base::U64Map<std::shared_ptr<TcpConnection>> connections_;
  std::unique_ptr<base::U64List> idleConnByUsage_;
  std::atomic<size_t> tableSize_{0};  // connections_.size(), for other threads
  std::atomic<int32_t> activeAsyncConns_{0};
  // Failed connections queued by strands for the capture task to drop.
  std::mutex forgetMu_;
  std::vector<std::shared_ptr<const TcpConnection>> forgotten_;  // forgetMu_
  std::atomic<bool> forgetPending_{false};                       // forgotten_ is not empty
};

}  // namespace nb::tcp

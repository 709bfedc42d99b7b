// The capture handle: the program's only contact with libpcap. It owns one pcap_t,
// opens a live device, a capture file or a capture stream read from a pipe, installs
// BPF filters, runs the capture loop that decodes every frame into a TcpPacket, and
// counts frames and decoding failures.
//
// Thread-safety: the loop and every configuration call run on one capture thread.
// BreakLoop, Getstats and Progress may be called from any thread. Close must not race the loop;
// a break request that meets a closed handle is a no-op.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "capture/packet.h"

namespace nb::capture {

// One statistics snapshot of a handle.
struct Stat {
  std::map<std::string, uint32_t> DecodeErr;  // status name -> count, non-zero counts only
  uint32_t Captured = 0;                      // frames delivered by libpcap to the handle
  uint32_t Received = 0;                      // libpcap ps_recv
  uint32_t Dropped = 0;                       // libpcap ps_drop
  uint32_t IfDropped = 0;                     // libpcap ps_ifdrop
  uint32_t ConnTracked = 0;                   // filled by the connection sniffer

  // "Captured: %d\nDecodeErr: %d\nReceived: %d\nDropped: %d\nIfDropped: %d", with the sum
  // of all decoding failures as DecodeErr.
  std::string String() const;
};

// How far a handle has read.
struct ReadProgress {
  uint64_t frames = 0;                            // frames libpcap delivered
  std::map<std::string, uint32_t> decode_errors;  // status name -> count, non-zero counts only
  int64_t file_offset = -1;                       // bytes of a capture file read; -1: unknown
};

class Pcap {
 public:
  // Gets the handle's reused record; returning true asks the loop to stop. The record
  // and the payload it points to (inside libpcap's buffer) are valid only during the
  // call: copy what you keep.
  using Callback = std::function<bool(TcpPacket&)>;

  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  // Live capture: Create, then the setters (only before Activate), then Activate.
  static base::Result<std::unique_ptr<Pcap>> Create(const std::string& device);
  // Sizes beyond libpcap's int range are brought into it (LibpcapInt).
  base::Status SetBufferSize(int64_t bytes);
  base::Status SetSnaplen(int64_t snaplen);
  base::Status SetPromisc(int on);
  base::Status SetTimeout(int milliseconds);
  base::Status Activate();

  // A capture file (non-empty name), or with an empty name a capture stream read from
  // the open descriptor `fd` (a pipe from a capture helper). The descriptor is
  // duplicated: the caller keeps its own and closes it as usual. It is switched to
  // blocking mode, since libpcap reads it with plain stdio.
  static base::Result<std::unique_ptr<Pcap>> OpenOffline(const std::string& file_name, int fd = -1);

  // Compiles and installs a filter; returns the number of BPF instructions.
  base::Result<uint32_t> Setfilter(const std::string& filter);

  // Runs the capture loop on the calling thread until `count` frames (0: no limit),
  // the end of a file, BreakLoop, or the callback returning true. Frames that fail to
  // decode are counted per status and never reach the callback. No allocation per frame.
  void LoopWithCallbackAllocless(int count, Callback callback);
  // The same, decoding every frame into a fresh record; any decoding failure is counted
  // as "unknown".
  void LoopWithCallback(int count, Callback callback);

  // Reads one frame. Returns (packet, 1) for a decoded frame; (empty, 0) for a frame
  // that failed to decode (counted as "unknown") and for a read timeout; (empty, -1) on
  // error and (empty, -2) at the end of a file. The payload is valid until the next read.
  std::pair<TcpPacket, int> NextEx2();

  // Asks a running loop to stop. Safe from the callback and from any thread, and
  // harmless on a handle that is closed or closing.
  void BreakLoop();

  base::Result<Stat> Getstats();
  // Frames and decoding failures so far, and for a capture file (not a pipe) the bytes
  // read; also after Close. Works on capture files, where libpcap keeps no statistics.
  ReadProgress Progress();
  base::Status GetErr();  // the handle's last libpcap error text
  int Datalink();
  // Closes the libpcap handle. Afterwards BreakLoop does nothing, Getstats fails and the
  // counters stay readable; no other call is allowed. The destructor closes too.
  void Close();

  const std::string& FileName() const { return file_name_; }
  const std::string& Device() const { return device_; }
  const std::vector<std::string>& Filters() const { return filters_; }
  int Snaplen() const { return snaplen_; }
  int Promisc() const { return promisc_; }
  int Timeout() const { return timeout_; }
  uint32_t PacketCount() const { return pkt_cnt_.load(std::memory_order_relaxed); }
  uint32_t DecodeErrors(PktDecodeStatus status) const;

 private:
  Pcap() = default;
  static void OnFrameAllocless(u_char* user, const pcap_pkthdr* header, const u_char* bytes);
  static void OnFrame(u_char* user, const pcap_pkthdr* header, const u_char* bytes);
  base::Status SetLinkTypeFromHandle();
  void CountError(PktDecodeStatus status);
  std::map<std::string, uint32_t> DecodeErrorCounts() const;
  void Loop(int count, Callback callback, pcap_handler handler);

  std::string file_name_;
  std::string device_;
  std::vector<std::string> filters_;
  Callback loop_callback_;
  pcap_t* cptr_ = nullptr;
  std::mutex m_;         // guards closing against break requests
  bool closed_ = false;  // guarded by m_
  int64_t final_offset_ = -1;  // guarded by m_: where a capture file's reading ended
  TcpPacket packet_;     // reused for every frame of the allocation-free loop
  int datalink_type_ = -1;
  int snaplen_ = 0;
  int promisc_ = 0;
  int timeout_ = 0;
  std::atomic<uint32_t> pkt_cnt_{0};
  std::array<std::atomic<uint32_t>, kPktDecodeStatusCount> pkt_err_{};
};

}  // namespace nb::capture

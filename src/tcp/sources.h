// The three ways to get a sniffer: a live device, a capture file, and a stream written
// by a privileged capture helper program through a pipe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "capture/devices.h"
#include "tcp/handler.h"
#include "tcp/sniffer.h"

namespace nb::tcp {

// Filter and packet-source settings shared by the constructors.
struct CaptureSettings {
  bool supportIPv6 = false;
  int vlanLevel = 0;
  int vlanId = 0;
  int subsampling = 0;  // capture one client connection in 2^n
  // Capture files and helper streams: at their end one INFO line gives the packets
  // read, decoded and refused per decoding status; this is also called with it.
  std::function<void(const std::string& line)> onInputEnd;
};

using SnifferResult = base::Result<std::shared_ptr<TcpConnectionSniffer>>;

// Opens `device` for live capture (promiscuous mode off) and installs its filter. When
// installing fails for a filter with IPv6 endpoints, *ipv6_issue is set so that the
// caller can retry without IPv6.
SnifferResult NewTcpConnectionSniffer(const capture::Netdevice& device, int64_t buffer_size,
                                      int64_t snaplen, int timeout_ms, const CaptureSettings& cs,
                                      TcpConnectionHandlerFactory factory,
                                      bool* ipv6_issue = nullptr);

// Reads a capture file. Wildcard bindings match the loopback addresses only (127.0.0.1,
// and ::1 with IPv6); other traffic needs a specific binding.
SnifferResult NewTcpDumpSniffer(const std::string& file, const std::string& bindings,
                                const CaptureSettings& cs, TcpConnectionHandlerFactory factory);

// Starts the helper program, which captures on "any" with the filter it is given and
// writes a capture stream to its standard output, and reads that stream. The helper
// lives exactly as long as the sniffer: the sniffer's end kills it, and its own end
// interrupts the agent (host::SelfInterrupt). Its standard error is logged line by
// line. The buffer size goes to it in whole MiB ("-B"), the snapshot length as given.
SnifferResult NewTcpDumpHelper(const std::string& helper_path, const std::string& bindings,
                               int64_t buffer_size, int64_t snaplen, const CaptureSettings& cs,
                               TcpConnectionHandlerFactory factory);

}  // namespace nb::tcp

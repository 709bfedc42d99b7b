// The modes of nb-docdb-digest: each one is a handler factory for the tracked
// connections plus what it does with connection events and at the end of capture.
// New modes plug in through MakeMode.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string_view>

#include "tcp/handler.h"

namespace nb::digest_tool {

// Writes whole JSON lines to standard output from any thread.
class Printer {
 public:
  void Line(const nlohmann::json& j);

 private:
  std::mutex mu_;
};

class Mode {
 public:
  virtual ~Mode() = default;
  // Handlers are made on the capture thread and may run on strand workers.
  virtual tcp::TcpConnectionHandlerFactory Factory() = 0;
  // Connection events, in the order the sniffer sent them (one consumer thread).
  virtual void OnEvent(const tcp::ConnectionEvent& ev) = 0;
  // After the capture has ended and every connection has been closed.
  virtual void Finish() = 0;
};

// Mode "metrics": per-digest metrics over the decoded query events.
std::unique_ptr<Mode> MakeMetricsMode();

// The mode of that name, or nullptr.
std::unique_ptr<Mode> MakeMode(std::string_view name, Printer& out);

// The common fields of every line about one connection.
nlohmann::json ConnectionLine(const char* kind, const tcp::ConnectionInfo& c);

}  // namespace nb::digest_tool

// Lines to the local system log over its Unix socket.
//
// Each line goes out as "<6>Mmm dd hh:mm:ss TAG[PID]: MESSAGE": priority 6
// (informational, facility 0), the local time, the tag and our process id.
// The first of the socket paths that accepts a connection is used, datagram
// first, then stream (where a line end ends each message). A failed send
// reconnects once and retries.
//
// Not thread-safe: the logger serialises writes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "log/line_writer.h"

namespace nb::log {

class SyslogWriter : public LineWriter {
 public:
  struct Options {
    std::vector<std::string> socket_paths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  };

  static base::Result<std::unique_ptr<SyslogWriter>> Dial(std::string tag, Options options);
  ~SyslogWriter() override;
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  base::Status Write(std::string_view line) override;

 private:
  SyslogWriter(std::string tag, Options options)
      : tag_(std::move(tag)), options_(std::move(options)) {}
  base::Status connect();
  base::Status send(const std::string& message);

  std::string tag_;
  Options options_;
  int fd_ = -1;
  bool stream_ = false;
};

}  // namespace nb::log

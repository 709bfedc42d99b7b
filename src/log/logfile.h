// A size-rotated log file that survives outside rotation.
//
// Before each write the writer checks the path: when the file there is gone
// or is another file (moved or replaced from outside) it reopens the path;
// when the write would take the file past MaxSize it renames the file to a
// backup "NAME.YYYYMMDD.hhmm" (UTC; ".1", ".2", ... for further backups in
// the same minute), keeps at most MaxBackups of them and starts a new file.
// On every open it can also point the process's standard error and output at
// the file, so that whatever else writes there lands in the same log.
//
// Not thread-safe: the logger serialises writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "log/line_writer.h"

namespace nb::log {

class LogFileWriter : public LineWriter {
 public:
  struct Options {
    int64_t MaxSize = 0;  // bytes; 0 = never rotate
    int MaxBackups = 0;   // 0 = keep all
    bool CaptureStderr = false;
    bool CaptureStdout = false;
  };
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens (creating with mode rw-r-----) the file at once; an open error is
  // returned. The clock names the backups.
  static base::Result<std::unique_ptr<LogFileWriter>> Open(
      std::string path, Options options, Clock now = std::chrono::system_clock::now);
  ~LogFileWriter() override;
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  base::Status Write(std::string_view bytes) override;

  // One rotated copy: its time stamp text, the counter after it (0 for the
  // first backup of a minute, which has none) and where it lies.
  struct Backup {
    std::string ts;
    uint64_t index = 0;
    std::string path;
  };

 private:
  // The backups of `path` present now, newest first.
  static std::vector<Backup> ListBackups(const std::string& path);
  LogFileWriter(std::string path, Options options, Clock now);
  base::Status prepare(size_t n);
  base::Status openFile();
  void closeFile();
  void rotate();

  std::string fileName_;
  Options options_;
  Clock now_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::optional<Backup> last_;  // the last backup made (or found at the first rotation)
};

}  // namespace nb::log

// The progress line nb-docdb-digest writes on standard error while it reads a
// large capture file or a stream of unknown length, when standard error is a
// terminal: the share of the file read (or the packets read from a stream),
// packets per second and query events so far. It is rewritten in place twice
// a second and left, complete, when the capture ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace nb::digest_tool {

// Files at least this large get a progress line; smaller ones are read in
// about a second or less.
inline constexpr int64_t kProgressMinBytes = 64LL << 20;

// One look at how far the capture has come.
struct ProgressReading {
  uint64_t frames = 0;
  int64_t offset = -1;             // bytes of the file read; -1: unknown
  std::optional<uint64_t> events;  // query events so far, for modes that decode them
};

// The size of the capture input: a file's size, or -1 for standard input
// when it is not a regular file (a pipe).
int64_t InputSize(const std::string& file);

// The line's text for one reading: `size` is the input's size (-1: a
// stream), `rate` packets per second.
std::string ProgressText(const ProgressReading& r, int64_t size, double rate);

class ProgressLine {
 public:
  // Starts a line on `out` when `tty` says it is a terminal and the input
  // (of `size` bytes, -1 for a stream) is large; otherwise returns null and
  // nothing is ever written.
  static std::unique_ptr<ProgressLine> Start(FILE* out, bool tty, int64_t size,
                                             std::function<ProgressReading()> read);
  // Writes the final line, with the average rate, and a newline.
  ~ProgressLine();

  ProgressLine(FILE* out, int64_t size, std::function<ProgressReading()> read);

 private:
  void Run();

  FILE* out_;
  const int64_t size_;
  std::function<ProgressReading()> read_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace nb::digest_tool

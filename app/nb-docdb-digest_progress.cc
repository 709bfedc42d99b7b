/*
 * Draws a progress line on a terminal from a background thread. Start decides whether a line is
 * worth drawing, and the constructor starts Run. Run wakes every half second, takes a reading from
 * the callback and rewrites the line in place. The destructor sets stop_ under the mutex and
 * joins, so Run prints one final line with the whole-read average and a newline.
 */
#include "nb-docdb-digest_progress.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>

namespace nb::digest_tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kInterval = std::chrono::milliseconds(500);

std::string Mib(int64_t bytes) {
  // 1 << 20 bytes make a MiB: 100663296 bytes give "96.0 MiB".
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
}

}  // namespace

int64_t InputSize(const std::string& file) {
  struct stat st {};
  // "-" means standard input, so descriptor 0 is examined instead of a path.
  const int rc = file == "-" ? fstat(0, &st) : stat(file.c_str(), &st);
  if (rc != 0) return 0;  // the open that follows reports the failure
  return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

std::string ProgressText(const ProgressReading& r, int64_t size, double rate) {
  std::string s = "nb-docdb-digest: ";
  if (size > 0 && r.offset >= 0) {
    // The integer percent truncates: 50 MiB read of 200 MiB gives 25%. The size > 0 test skips
    // streams (-1) and avoids dividing by zero.
    s += fmt::format("{}% of {} read, ", r.offset * 100 / size, Mib(size));
  }
  s += fmt::format("{} packets, {:.0f} packets/s", r.frames, rate);
  if (r.events) s += fmt::format(", {} events", *r.events);
  return s;
}

std::unique_ptr<ProgressLine> ProgressLine::Start(FILE* out, bool tty, int64_t size,
                                                  std::function<ProgressReading()> read) {
  // A stream (size -1) always qualifies on a terminal.
  if (!tty || (size >= 0 && size < kProgressMinBytes)) return nullptr;
  return std::make_unique<ProgressLine>(out, size, std::move(read));
}

ProgressLine::ProgressLine(FILE* out, int64_t size, std::function<ProgressReading()> read)
    : out_(out), size_(size), read_(std::move(read)) {
  // Started in the body, after every member Run reads is initialised.
  thread_ = std::thread([this] { Run(); });
}

void ProgressLine::Run() {
  const Clock::time_point start = Clock::now();
  Clock::time_point last_time = start;
  uint64_t last_frames = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    // The first line comes after one interval, with a rate to show.
    cv_.wait_for(lock, kInterval, [this] { return stop_; });
    // Read with mu_ held after the wait, so a stop set at any time leads to exactly one final
    // pass.
    const bool last = stop_;
    const ProgressReading r = read_();
    const Clock::time_point now = Clock::now();
    // The running line shows the rate since the previous one, the final line the
    // average over the whole read.
    const Clock::time_point since = last ? start : last_time;
    const uint64_t frames_since = last ? r.frames : r.frames - last_frames;
    const double seconds = std::chrono::duration<double>(now - since).count();
    const double rate = seconds > 0 ? static_cast<double>(frames_since) / seconds : 0;
    // "\r" and erase-to-end-of-line rewrite the line in place.
    const std::string line =
        fmt::format("\r{}\x1b[K{}", ProgressText(r, size_, rate), last ? "\n" : "");
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    if (last) return;
    last_time = now;
    last_frames = r.frames;
  }
}

ProgressLine::~ProgressLine() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joining waits for the final line, so it is written before the destructor returns.
  thread_.join();
}

}  // namespace nb::digest_tool

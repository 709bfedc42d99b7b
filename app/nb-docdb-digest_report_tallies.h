// What the report's tables of errors, clients, users and slowest operations
// need of the capture's query events, tallied as the events come: counters
// per error code (and per digest that failed with it), per client endpoint
// and per user, and the `top` slowest operations with their texts. It keeps
// no event: its memory grows with the distinct codes, endpoints, users and
// failed digests and with `top`, not with the length of the capture. Not
// thread-safe: the thread that consumes the events owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mongo/query_event.h"
#include "nb-docdb-digest_report_data.h"
#include "nb-docdb-digest_text_map.h"

namespace nb::digest_tool {

class ReportTallies {
 public:
  explicit ReportTallies(size_t top) : top_(top) {}
  void Add(mongo::QueryEvent& e);
  // Sets the operations and errors counts, the error codes, the clients and
  // users (ranked, with their totals) and the slowest operations of `d`.
  void Fill(ReportData& d) const;

 private:
  struct Tally {
    uint64_t ops = 0;
    int64_t total_ns = 0;
    uint64_t errors = 0;
  };
  struct CodeTally {
    uint64_t count = 0;
    TextMap<uint64_t> by_digest;
  };
  // A kept slow operation; `seq` (its arrival) orders operations of equal
  // duration and time.
  struct Slow {
    int64_t duration_ns = 0;
    uint64_t seq = 0;
    ReportData::Operation op;
  };
  // Whether `a` is listed before `b`: longer first, then earlier, then arrived first.
  static bool Before(const Slow& a, const Slow& b);

  size_t top_;
  uint64_t operations_ = 0;
  uint64_t errors_ = 0;
  std::map<std::string, CodeTally, std::less<>> codes_;
  TextMap<Tally> origins_;  // clients by endpoint, folded into hosts by Fill
  TextMap<Tally> users_;
  // The `top` slowest so far, a heap whose front is the one listed last.
  std::vector<Slow> slowest_;
};

}  // namespace nb::digest_tool

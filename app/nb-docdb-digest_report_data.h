// What the capture report shows, as plain values: the report mode fills it
// from the capture (through the digest table the summary uses and the
// per-second metrics the metrics mode runs), and the page writer turns it into
// HTML. Texts are kept as the traffic had them; the page escapes them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nb-docdb-digest_latency_buckets.h"

namespace nb::digest_tool {

struct ReportData {
  struct Second {
    uint32_t second = 0;  // Unix seconds
    double ops = 0;       // counted operations
    double p99_us = 0;    // 0: none in the second
    double errors = 0;
  };
  struct Digest {
    uint64_t query_id = 0;
    std::string digest;
    uint64_t count = 0;
    double total_ms = 0, mean_ms = 0, p50_ms = 0, p95_ms = 0, p99_ms = 0, max_ms = 0;
    uint64_t errors = 0;
    LatencyBuckets latency;
    std::string sample;  // the full text of the digest's slowest operation
  };
  struct ErrorCode {
    std::string code;
    uint64_t count = 0;
    uint64_t digests = 0;  // distinct digests that failed with it
    std::string digest;    // the digest that failed with it most
  };
  // A client address or a user.
  struct Party {
    std::string name;
    uint64_t ops = 0;
    double total_ms = 0;
    uint64_t errors = 0;
    uint64_t connections = 0;  // client endpoints seen (clients only)
  };
  struct Operation {
    int64_t ts_ns = 0;
    double duration_ms = 0;
    std::string verb, database, origin, user, error, digest, text;
  };

  std::string source;    // the capture file or device
  std::string bindings;  // the endpoints watched
  // The span of the packet times the decoders saw; first_ns > last_ns: none.
  int64_t first_ns = 1, last_ns = 0;
  uint64_t frames = 0;
  uint64_t connections = 0;
  uint64_t operations = 0;
  uint64_t errors = 0;
  // What could not be decoded -> how often: frames by status, unreadable messages.
  std::map<std::string, uint64_t> decode_problems;
  size_t top = 0;  // rows shown per ranked table

  std::vector<Second> timeline;  // every second of the span, idle ones included
  std::vector<Digest> digests;   // ranked by total time, at most `top`
  size_t digests_total = 0;
  std::vector<ErrorCode> error_codes;  // most frequent first
  std::vector<Party> clients, users;   // by total time, at most `top` each
  size_t clients_total = 0, users_total = 0;
  std::vector<Operation> slowest;  // slowest first, at most `top`
};

// The whole page: one self-contained HTML document (inline CSS and SVG, no
// script, nothing fetched).
std::string ReportPage(const ReportData& d);

}  // namespace nb::digest_tool

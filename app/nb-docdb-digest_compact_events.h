// Query events kept for a later run of the per-second metrics, in compact
// form: what the metrics read of an event, with its texts (database, user,
// origin, verb, action, error, tags) kept once per distinct value and referred
// to by number. The records are the tool's own MongoDB events: what the
// metrics read that those do not carry (row counts, lock time, flags) comes
// back as they have it. Not thread-safe: one thread owns it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text_table.h"
#include "digest/tags.h"
#include "mongo/query_event.h"

namespace nb::digest_tool {

class CompactEvents {
 public:
  struct Event {
    int64_t ts_ns = 0;
    int64_t duration_ns = 0;
    uint64_t query_id = 0;
    uint32_t database = 0, user = 0, origin = 0, verb = 0, action = 0, error = 0, tags = 0;
    uint32_t warnings = 0;
    bool truncated = false;
  };

  Event Keep(const mongo::QueryEvent& e);
  // Sets the fields of `out` that the metrics read to what Keep kept of an event.
  void Restore(const Event& c, mongo::MongoQueryEvent& out) const;

 private:
  uint32_t Text(std::string_view s);

  base::TextTable<std::monostate> texts_;  // numbered; no values
  // Tag lists by their names and values joined with NULs.
  base::TextTable<std::monostate> tag_keys_;
  std::vector<std::vector<digest::Tag>> tag_lists_;  // by number
  std::string tag_key_;                              // reused
};

}  // namespace nb::digest_tool

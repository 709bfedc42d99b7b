// Query events kept for a later run of the per-second metrics, in compact
// form: what the metrics read of an event, with its texts (database, user,
// origin, verb, action, error, tags) kept once per distinct value and referred
// to by number. The records are the tool's own MongoDB events: what the
// metrics read that those do not carry (row counts, lock time, flags) comes
// back as they have it. Not thread-safe: one thread owns it.
#pragma once

#include <array>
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
  static constexpr size_t kTexts = 6;  // database, user, origin, verb, action, error

  struct Event {
    int64_t ts_ns = 0;
    int64_t duration_ns = 0;
    uint64_t query_id = 0;
    std::array<uint32_t, kTexts> texts{};  // by number, in the order of kTexts
    uint32_t tags = 0;
    uint32_t warnings = 0;
    bool truncated = false;
  };

  CompactEvents() {
    last_kept_.fill(kNone);
    restored_.fill(kNone);
  }

  Event Keep(const mongo::QueryEvent& e);
  // Sets the fields of `out` that the metrics read to what Keep kept of an
  // event. `out` is the same record on every call: a text equal to the one
  // it already holds is not copied again.
  void Restore(const Event& c, mongo::MongoQueryEvent& out);

 private:
  // The number of `s`, text `field` of an event. Consecutive events often
  // share a text (the same action, no error): the last number of each field
  // is tried first.
  uint32_t Text(size_t field, std::string_view s);

  static constexpr uint32_t kNone = UINT32_MAX;
  std::array<uint32_t, kTexts> last_kept_;  // of the last event kept
  std::array<uint32_t, kTexts> restored_;   // of the record last restored
  uint32_t last_tags_ = kNone;
  uint32_t restored_tags_ = kNone;

  base::TextTable<std::monostate> texts_;  // numbered; no values
  // Tag lists by their names and values joined with NULs.
  base::TextTable<std::monostate> tag_keys_;
  std::vector<std::vector<digest::Tag>> tag_lists_;  // by number
  std::string tag_key_;                              // reused
};

}  // namespace nb::digest_tool

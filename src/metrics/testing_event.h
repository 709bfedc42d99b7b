// A query event with every accessor backed by a public field, for the tests
// of the metric and sampling tasks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mongo/query_event.h"

namespace nb::metrics::testing {

// Stands in for a real query event in tests: each accessor returns the public field beside it, so
// a test sets only the fields it cares about and leaves the rest at their defaults. The string
// accessors return views into these fields, so a view is good only while the TestEvent lives and
// its field is not reassigned.
struct TestEvent final : mongo::QueryEvent {
  std::string action = "query";
  uint64_t affected = 0, examined = 0, sent = 0;
  bool bad_index = false, no_index = false, slow = false;
  bool blacklisted = false, cursor_op = false, truncated = false;
  std::string database = "app", digest, error, origin, user = "bob", verb = "find";
  std::string text = "{\"find\":\"users\"}", text_empty_reason;
  bool text_empty = false;
  // Duration and lock time are fixed values, so anything derived from them is predictable in a
  // test.
  mongo::Duration duration{std::chrono::milliseconds(2)}, lock{0};
  uint64_t query = 0x1234;
  std::vector<digest::Tag> tags;
  mongo::TimePoint timestamp{std::chrono::seconds(1700000000)};
  uint32_t warnings = 0;

  std::string_view Action() const override { return action; }
  uint64_t AffectedRows() const override { return affected; }
  // Application name and connection id have no fields; they are always empty.
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return bad_index; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return database; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  mongo::Duration GetDuration() const override { return duration; }
  std::string_view Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examined; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursor_op; }
  mongo::Duration LockTime() const override { return lock; }
  bool NoIndexFlag() const override { return no_index; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return query; }
  uint64_t SentRows() const override { return sent; }
  bool SlowQueryFlag() const override { return slow; }
  const std::vector<digest::Tag>& Tags() const override { return tags; }
  // The only accessor that is not const, because it overrides a base method that is not const
  // either; calling it still has no side effect.
  std::string_view Text() override { return text; }
  std::string_view TextEmptyReason() const override { return text_empty_reason; }
  bool TextIsEmpty() const override { return text_empty; }
  mongo::TimePoint Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

}  // namespace nb::metrics::testing

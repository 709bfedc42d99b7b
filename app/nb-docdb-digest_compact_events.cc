#include "nb-docdb-digest_compact_events.h"

#include "nb-docdb-digest_modes.h"

namespace nb::digest_tool {

CompactEvents::Event CompactEvents::Keep(const mongo::QueryEvent& e) {
  Event c;
  c.ts_ns = Nanos(e.Timestamp());
  c.duration_ns = e.GetDuration().count();
  c.query_id = e.QueryID();
  c.database = texts_.Number(e.Database());
  c.user = texts_.Number(e.User());
  c.origin = texts_.Number(e.Origin());
  c.verb = texts_.Number(e.Verb());
  c.action = texts_.Number(e.Action());
  c.error = texts_.Number(e.Error());
  c.warnings = e.Warnings();
  c.truncated = e.DigestIsTruncated();
  const auto& tags = e.Tags();
  tag_key_.clear();
  for (const digest::Tag& t : tags) {
    tag_key_.append(t.Name).push_back('\0');
    tag_key_.append(t.Value).push_back('\0');
  }
  c.tags = tag_keys_.Number(tag_key_);
  if (c.tags == tag_lists_.size()) tag_lists_.push_back(tags);
  return c;
}

void CompactEvents::Restore(const Event& c, mongo::MongoQueryEvent& out) const {
  out.timestamp = mongo::TimePoint(
      std::chrono::duration_cast<mongo::TimePoint::duration>(std::chrono::nanoseconds(c.ts_ns)));
  out.duration = mongo::Duration(c.duration_ns);
  out.query = c.query_id;
  out.database = texts_.Text(c.database);
  out.user = texts_.Text(c.user);
  out.origin = texts_.Text(c.origin);
  out.verb = texts_.Text(c.verb);
  out.action = texts_.Text(c.action);
  out.errors = texts_.Text(c.error);
  out.warnings = c.warnings;
  out.truncated = c.truncated;
  out.tags = tag_lists_[c.tags];
}

}  // namespace nb::digest_tool

#include "nb-docdb-digest_compact_events.h"

#include "nb-docdb-digest_modes.h"

namespace nb::digest_tool {

uint32_t CompactEvents::Text(std::string_view s) {
  return static_cast<uint32_t>(texts_.Add(s).first);
}

CompactEvents::Event CompactEvents::Keep(const mongo::QueryEvent& e) {
  Event c;
  c.ts_ns = Nanos(e.Timestamp());
  c.duration_ns = e.GetDuration().count();
  c.query_id = e.QueryID();
  c.database = Text(e.Database());
  c.user = Text(e.User());
  c.origin = Text(e.Origin());
  c.verb = Text(e.Verb());
  c.action = Text(e.Action());
  c.error = Text(e.Error());
  c.warnings = e.Warnings();
  c.truncated = e.DigestIsTruncated();
  const auto& tags = e.Tags();
  tag_key_.clear();
  for (const digest::Tag& t : tags) {
    tag_key_.append(t.Name).push_back('\0');
    tag_key_.append(t.Value).push_back('\0');
  }
  c.tags = static_cast<uint32_t>(tag_keys_.Add(tag_key_).first);
  if (c.tags == tag_lists_.size()) tag_lists_.push_back(tags);
  return c;
}

void CompactEvents::Restore(const Event& c, mongo::MongoQueryEvent& out) const {
  out.timestamp = mongo::TimePoint(
      std::chrono::duration_cast<mongo::TimePoint::duration>(std::chrono::nanoseconds(c.ts_ns)));
  out.duration = mongo::Duration(c.duration_ns);
  out.query = c.query_id;
  out.database = texts_.at(c.database).text;
  out.user = texts_.at(c.user).text;
  out.origin = texts_.at(c.origin).text;
  out.verb = texts_.at(c.verb).text;
  out.action = texts_.at(c.action).text;
  out.errors = texts_.at(c.error).text;
  out.warnings = c.warnings;
  out.truncated = c.truncated;
  out.tags = tag_lists_[c.tags];
}

}  // namespace nb::digest_tool

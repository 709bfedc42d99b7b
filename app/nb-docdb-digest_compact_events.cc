#include "nb-docdb-digest_compact_events.h"

#include "nb-docdb-digest_modes.h"

namespace nb::digest_tool {

uint32_t CompactEvents::Text(std::string_view s) {
  auto it = text_ids_.find(s);
  if (it == text_ids_.end()) {
    it = text_ids_.emplace(std::string(s), static_cast<uint32_t>(texts_.size())).first;
    texts_.push_back(&it->first);
  }
  return it->second;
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
  auto it = tag_ids_.find(tag_key_);
  if (it == tag_ids_.end()) {
    it = tag_ids_.emplace(tag_key_, static_cast<uint32_t>(tag_lists_.size())).first;
    tag_lists_.push_back(tags);
  }
  c.tags = it->second;
  return c;
}

void CompactEvents::Restore(const Event& c, mongo::MongoQueryEvent& out) const {
  out.timestamp = mongo::TimePoint(
      std::chrono::duration_cast<mongo::TimePoint::duration>(std::chrono::nanoseconds(c.ts_ns)));
  out.duration = mongo::Duration(c.duration_ns);
  out.query = c.query_id;
  out.database = *texts_[c.database];
  out.user = *texts_[c.user];
  out.origin = *texts_[c.origin];
  out.verb = *texts_[c.verb];
  out.action = *texts_[c.action];
  out.errors = *texts_[c.error];
  out.warnings = c.warnings;
  out.truncated = c.truncated;
  out.tags = tag_lists_[c.tags];
}

}  // namespace nb::digest_tool

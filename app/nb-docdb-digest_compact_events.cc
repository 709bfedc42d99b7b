/*
 * Turns query events into fixed-size records and back. Keep gives each of the six texts a number
 * from one shared text table, and gives each tag list a number from a table keyed by its names and
 * values. Restore writes those numbers back into one reused MongoQueryEvent. Both sides remember
 * the last number per field, so runs of equal texts skip the table when kept and skip the string
 * copy when restored. A record's numbers index this object's tables, so it is restored only by the
 * object that kept it.
 */
#include "nb-docdb-digest_compact_events.h"

#include "nb-docdb-digest_modes.h"

namespace nb::digest_tool {

namespace {

// The texts an event is kept with, in the order of Event::texts.
constexpr std::string mongo::MongoQueryEvent::*kFields[CompactEvents::kTexts] = {
    &mongo::MongoQueryEvent::database, &mongo::MongoQueryEvent::user,
    &mongo::MongoQueryEvent::origin,   &mongo::MongoQueryEvent::verb,
    &mongo::MongoQueryEvent::action,   &mongo::MongoQueryEvent::errors};

}  // namespace

// kNone marks a field that has no number yet. Example: two events in a row with action "find": the
// first goes through texts_.Add, the second matches texts_.at(last) and returns the same number
// without a lookup.
uint32_t CompactEvents::Text(size_t field, std::string_view s) {
  uint32_t& last = last_kept_[field];
  if (last != kNone && texts_.at(last).text == s) return last;
  last = static_cast<uint32_t>(texts_.Add(s).first);
  return last;
}

CompactEvents::Event CompactEvents::Keep(const mongo::QueryEvent& e) {
  Event c;
  c.ts_ns = Nanos(e.Timestamp());
  c.duration_ns = e.GetDuration().count();
  c.query_id = e.QueryID();
  const std::string_view texts[kTexts] = {e.Database(), e.User(),   e.Origin(),
                                          e.Verb(),     e.Action(), e.Error()};
  for (size_t i = 0; i < c.texts.size(); ++i) c.texts[i] = Text(i, texts[i]);
  c.warnings = e.Warnings();
  c.truncated = e.DigestIsTruncated();
  const auto& tags = e.Tags();
  // An untagged event after an untagged one reuses that number and skips building a key.
  if (tags.empty() && last_tags_ != kNone && tag_lists_[last_tags_].empty()) {
    c.tags = last_tags_;
    return c;
  }
  tag_key_.clear();
  for (const digest::Tag& t : tags) {
    // Each name and each value ends in a NUL, so the pairs ("ab","c") and ("a","bc") give
    // different keys.
    tag_key_.append(t.Name).push_back('\0');
    tag_key_.append(t.Value).push_back('\0');
  }
  c.tags = static_cast<uint32_t>(tag_keys_.Add(tag_key_).first);
  // A number equal to the list count is a key seen for the first time, so its list is appended at
  // that index. A known key keeps the list stored when it first came.
  if (c.tags == tag_lists_.size()) tag_lists_.push_back(tags);
  last_tags_ = c.tags;
  return c;
}

void CompactEvents::Restore(const Event& c, mongo::MongoQueryEvent& out) {
  out.timestamp = mongo::TimePoint(
      std::chrono::duration_cast<mongo::TimePoint::duration>(std::chrono::nanoseconds(c.ts_ns)));
  out.duration = mongo::Duration(c.duration_ns);
  out.query = c.query_id;
  for (size_t i = 0; i < c.texts.size(); ++i) {
    // restored_ starts at kNone, so the first Restore copies every text.
    if (restored_[i] == c.texts[i]) continue;
    out.*kFields[i] = texts_.at(c.texts[i]).text;
    restored_[i] = c.texts[i];
  }
  out.warnings = c.warnings;
  out.truncated = c.truncated;
  if (restored_tags_ != c.tags) {
    out.tags = tag_lists_[c.tags];
    restored_tags_ = c.tags;
  }
}

}  // namespace nb::digest_tool

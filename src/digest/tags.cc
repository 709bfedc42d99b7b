/*
 * Turns query comment text into name/value tags. The separators come from the process-wide decode
 * settings, and the tag mode picks DigestString or ScrubMetricNameComponent for each part.
 * Settings() is read on every call, so newly installed settings apply from the next comment on.
 */
#include "digest/tags.h"

#include "digest/normalize.h"
#include "digest/process_settings.h"
#include "digest/scrub.h"

namespace nb::digest {
namespace {

bool normaliseName() {
  const TagMode mode = Settings().tag_mode;
  return mode == TagMode::kName || mode == TagMode::kBoth;
}
bool normaliseValue() {
  const TagMode mode = Settings().tag_mode;
  return mode == TagMode::kValue || mode == TagMode::kBoth;
}

}  // namespace

// Matching is exact and case-sensitive, so "Name" or "both" also gives kBoth.
TagMode ParseTagMode(std::string_view text) {
  if (text == "no") return TagMode::kNo;
  if (text == "name") return TagMode::kName;
  if (text == "value") return TagMode::kValue;
  return TagMode::kBoth;
}

std::string TagName(std::string_view s) {
  return normaliseName() ? DigestString(s) : ScrubMetricNameComponent(s);
}

std::string TagValue(std::string_view s) {
  return normaliseValue() ? DigestString(s) : ScrubMetricNameComponent(s);
}

void AppendCommentTags(std::string_view comment, std::vector<Tag>& out) {
  const char between = Settings().tag_between, name_value = Settings().tag_name_value;
  for (;;) {
    const size_t end = comment.find(between);
    const std::string_view piece = comment.substr(0, end);
    const size_t eq = piece.find(name_value);
    // A piece holding a second separator, such as "a=b=c" when the separator is '=', is skipped
    // rather than split at its first one.
    if (eq != std::string_view::npos && piece.find(name_value, eq + 1) == piece.npos) {
      std::string name = TagName(piece.substr(0, eq));
      std::string value = TagValue(piece.substr(eq + 1));
      if (!name.empty() && !value.empty()) out.push_back(Tag{std::move(name), std::move(value)});
    }
    if (end == std::string_view::npos) break;
    // Drops the piece and its separator. A trailing separator leaves an empty piece, which adds no
    // tag.
    comment.remove_prefix(end + 1);
  }
}

}  // namespace nb::digest

// Tags found in query comments ("app=web team=core"). What shapes them (the
// tag mode and the delimiters) is part of the decode settings
// (digest/process_settings.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nb::digest {

struct Tag {
  std::string Name;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

// Values of the option digest-tags: which tag components go through the name
// normaliser; the others go through the metric-name scrubber.
enum class TagMode { kNo, kName, kValue, kBoth };
// "no", "name", "value"; "both" and any other text give kBoth.
TagMode ParseTagMode(std::string_view text);

// The tag-component functions chosen by the mode.
std::string TagName(std::string_view s);
std::string TagValue(std::string_view s);

// Appends the tags of a "comment" string: pieces between tags that split into
// exactly a name and a value, both non-empty after their functions.
void AppendCommentTags(std::string_view comment, std::vector<Tag>& out);

}  // namespace nb::digest

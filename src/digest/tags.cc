#include "digest/tags.h"

#include "digest/normalize.h"
#include "digest/scrub.h"

namespace nb::digest {
namespace {

struct TagOptions {
  TagMode mode = TagMode::kBoth;
  char name_value = '=';
  char between = ' ';
};
TagOptions options;  // written at start-up only

bool normaliseName() { return options.mode == TagMode::kName || options.mode == TagMode::kBoth; }
bool normaliseValue() { return options.mode == TagMode::kValue || options.mode == TagMode::kBoth; }

}  // namespace

TagMode ParseTagMode(std::string_view text) {
  if (text == "no") return TagMode::kNo;
  if (text == "name") return TagMode::kName;
  if (text == "value") return TagMode::kValue;
  return TagMode::kBoth;
}

bool SetTagOptions(TagMode mode, std::string_view delimiters) {
  options.mode = mode;
  if (delimiters.size() != 2) return false;
  options.name_value = delimiters[0];
  options.between = delimiters[1];
  return true;
}

std::string TagName(std::string_view s) {
  return normaliseName() ? DigestString(s) : ScrubMetricNameComponent(s);
}

std::string TagValue(std::string_view s) {
  return normaliseValue() ? DigestString(s) : ScrubMetricNameComponent(s);
}

void AppendCommentTags(std::string_view comment, std::vector<Tag>& out) {
  for (;;) {
    const size_t end = comment.find(options.between);
    const std::string_view piece = comment.substr(0, end);
    const size_t eq = piece.find(options.name_value);
    if (eq != std::string_view::npos && piece.find(options.name_value, eq + 1) == piece.npos) {
      std::string name = TagName(piece.substr(0, eq));
      std::string value = TagValue(piece.substr(eq + 1));
      if (!name.empty() && !value.empty()) out.push_back(Tag{std::move(name), std::move(value)});
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
}

}  // namespace nb::digest

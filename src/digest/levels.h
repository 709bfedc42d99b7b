// The digest levels: how much of a document's shape survives in a digest text.
// The pair the process runs with is part of its decode settings
// (digest/process_settings.h).
#pragma once

#include <optional>
#include <string_view>

namespace nb::digest {

// Values of the option digest-sort.
enum SortLevel : int { kSortNone = 0, kSortPolite = 1, kSortAggressive = 2, kSortEverything = 3 };
// Values of the option digest-strip.
enum StripLevel : int { kStripNone = 0, kStripPolite = 1, kStripAggressive = 2 };

// "none", "polite", "aggressive", "everything"; nullopt for any other text.
std::optional<SortLevel> ParseSortLevel(std::string_view name);
// "none", "polite", "aggressive"; nullopt for any other text.
std::optional<StripLevel> ParseStripLevel(std::string_view name);

struct Levels {
  SortLevel sort = kSortAggressive;
  StripLevel strip = kStripAggressive;
  bool operator==(const Levels&) const = default;
};

}  // namespace nb::digest

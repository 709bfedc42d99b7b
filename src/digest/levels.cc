/*
 * Maps option text to the level enums through a name table in each parser.
 */
#include "digest/levels.h"

#include <array>

namespace nb::digest {
namespace {

template <typename Level, size_t N>
std::optional<Level> lookup(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    // The array index becomes the enumerator value, so each table must list its names in enum
    // order: "aggressive" at index 2 gives kSortAggressive. Matching is exact and case-sensitive.
    if (names[i] == name) return static_cast<Level>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<SortLevel> ParseSortLevel(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kNames = {"none", "polite", "aggressive",
                                                             "everything"};
  return lookup<SortLevel>(kNames, name);
}

std::optional<StripLevel> ParseStripLevel(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kNames = {"none", "polite", "aggressive"};
  return lookup<StripLevel>(kNames, name);
}

}  // namespace nb::digest

#include "digest/levels.h"

#include <array>
#include <mutex>
#include <shared_mutex>

namespace nb::digest {
namespace {

std::shared_mutex levels_mu;
Levels levels;  // guarded by levels_mu

template <typename Level, size_t N>
std::optional<Level> lookup(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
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

void SetLevels(SortLevel sort, StripLevel strip) {
  std::unique_lock lock(levels_mu);
  levels = Levels{sort, strip};
}

Levels GetLevels() {
  std::shared_lock lock(levels_mu);
  return levels;
}

}  // namespace nb::digest

// Small text helpers for what the host readers parse: /proc files, binding lists,
// version numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nb::host {

// The whole file, or none when it cannot be opened.
std::optional<std::string> ReadFile(const std::string& path);

// The parts between separators; an empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view s, char sep);

// Without leading and trailing white space.
std::string_view Trim(std::string_view s);

// The value of a hexadecimal digit, -1 for any other character.
int HexValue(char c);
bool IsHex(std::string_view s);  // non-empty and only hexadecimal digits

}  // namespace nb::host

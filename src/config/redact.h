// Passwords inside URL-valued options (a proxy "http://user:password@host")
// are replaced before an option's value is shown in usage output or sent in
// the configuration report.
#pragma once

#include <string>
#include <string_view>

namespace nb::config {

inline constexpr std::string_view kRedactedPassword = "xxxxx";

// The text with the password of every "scheme://user:password@" in it replaced
// by kRedactedPassword; lists of URLs (comma-separated) are covered too.
std::string RedactURLPasswords(std::string_view text);

}  // namespace nb::config

// Strings quoted the way the agent's messages quote values (Go's %q, that is
// strconv.Quote): double quotes around the text; printable characters as
// they are; \a \b \f \n \r \t \v and \" \\ escaped; other control and
// non-printable characters as \xHH (below U+0080), \uHHHH or \UHHHHHHHH; each
// byte that is not valid UTF-8 as \xHH.
#pragma once

#include <string>
#include <string_view>

namespace nb::base {

std::string Quote(std::string_view s);

// Whether a code point is printable in that sense: a letter, mark, number,
// punctuation or symbol, or the ASCII space.
bool IsPrintable(char32_t r);

}  // namespace nb::base

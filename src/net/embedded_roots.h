// The root certificates built into the program (a PEM text generated at build
// time from the system's CA bundle), for hosts whose own trust store is
// missing or unusable.
#pragma once

#include <string_view>

namespace nb::net {

// The PEM text. Checked once on first use: a text without any certificate is
// an unexpected failure ("invalid PEM").
std::string_view EmbeddedRootsPem();

}  // namespace nb::net

// The name normaliser: every collection name, namespace, command verb and
// field name that enters a digest text goes through it, so that queries
// differing only in generated identifiers or numbered names (orders_2024,
// sess:9f8e7d6c, $add) fall into one digest.
//
// Pure functions, safe from any thread. They read the collapsible prefixes of
// the decode settings (digest/process_settings.h).
#pragma once

#include <string>
#include <string_view>

namespace nb::digest {

// "$", "-", ".", ":" and "_".
bool IsSeparator(char c);

// Length of a leading run of hexadecimal digits, or 0 when there is none or
// when a letter follows it (the run is then part of a word, as in "$add...z").
size_t skipHex(std::string_view b);

// The normalised form of `s` (lower case; a hexadecimal run after a separator
// becomes "?"; the first other byte ends the name with "?").
std::string DigestString(std::string_view s);
// The same, written at `out`, which has room for s.size() bytes (never more
// is written); returns its length.
size_t WriteDigestString(std::string_view s, char* out);
// The same, appended to `out`; allocates only when `out` has to grow.
void AppendDigestString(std::string_view s, std::string& out);

}  // namespace nb::digest

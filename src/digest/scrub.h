// Scrubbers that make data-derived text safe as one component of a dotted
// metric name. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace nb::digest {

// Keeps lower-case letters, digits and "?", lowers upper-case letters and
// turns every other byte into "_", never at the start and never twice in a row.
std::string ScrubMetricNameComponent(std::string_view s);

// Every maximal run of decimal digits becomes one "?".
std::string DigestNumbers(std::string_view s);

// A client address as a metric-name component: the port is cut off ("[::1]:5"
// keeps "::1", "10.1.2.3:5" keeps "10.1.2.3"), then the rest is scrubbed. An
// empty origin stays empty.
std::string ScrubOriginTag(std::string_view origin);

}  // namespace nb::digest

// The JSON form of request documents shown as a query's full text. An element
// is a one-key object {"name":value}; a document is a JSON array of its
// elements; BSON-specific values take MongoDB extended-JSON objects:
// {"$numberLong":"7"}, {"$binary":"<base64>","$type":"00"},
// {"$regex":"^a","$options":"i"}, {"$oid":"<hex>"},
// {"$date":{"$numberLong":"<ms>"}}, {"$timestamp":{"t":1,"i":2}},
// {"$minKey":1}, {"$maxKey":1}, {"$undefined":true}, {"$numberDecimal":"1.5"}.
// No spaces are written. Strings are escaped so that the text is valid JSON
// whatever bytes they hold (invalid UTF-8 becomes U+FFFD).
#pragma once

#include <span>
#include <string>

#include "digest/bson_doc.h"

namespace nb::digest {

// Appends the elements as one-key objects separated by "," (no brackets).
void AppendElementsJson(std::span<const Element> elements, std::string& out);

}  // namespace nb::digest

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

#include "base/line_buffer.h"
#include "digest/bson_doc.h"

namespace nb::digest {

// Appends the elements as one-key objects separated by "," (no brackets).
// `within`: bytes that hold every element and may all be read (the buffer of
// their document), or empty when only the elements' own bytes may be.
void AppendElementsJson(std::span<const Element> elements, std::string& out,
                        base::ByteView within = {});

// For a text that goes into a JSON string: the same text (of the elements, or
// `text`) appended already escaped as the string's inside, the way a JSON
// writer escapes ASCII ('"' and '\\' behind a backslash,
// \b \f \n \r \t, other control characters as \u00xx), so that it is not
// written twice. False when the text holds a byte above ASCII, whose escaping
// (or replacement) is left to the caller's JSON library: `line` then holds a
// text to be cut away.
bool AppendElementsJsonEscaped(std::span<const Element> elements, base::ByteView within,
                               base::LineBuffer& line);
bool AppendJsonEscaped(std::string_view text, base::LineBuffer& line);

// The same for the elements of the document `doc` (checked, as the element
// lists are) from the one at byte `from` on, read where they lie instead of
// from a list; bytes up to the end of `within` may be read. kStopped (with
// `line` holding a text to be cut away) when it reached an element whose name
// `stop` picks (null: none).
enum class Escaped { kDone, kNotAscii, kStopped };
Escaped AppendDocumentJsonEscaped(base::ByteView doc, size_t from, base::ByteView within,
                                  bool (*stop)(std::string_view name), base::LineBuffer& line);

// How many bytes the value of a BSON `type` at `v` takes within `n` bytes, as
// the writers above step over it; SIZE_MAX when it does not fit.
size_t BsonValueSize(uint8_t type, const uint8_t* v, size_t n);

}  // namespace nb::digest

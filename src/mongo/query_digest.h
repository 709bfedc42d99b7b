// The digest of a request document: `getQuery` over bytes and
// `getQueryFromDoc` over decoded elements, which add the empty-document rule
// to the command parser.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/bytes.h"
#include "digest/bson_doc.h"
#include "digest/parse_bson.h"

namespace nb::mongo {

struct QueryDigest : digest::ParsedCommand {
  std::string text;   // digest text
  size_t length = 0;  // bytes of the document read (getQuery only)
};

// An empty document is "find()" (method "find") for a find, else "{}"
// (method "other"); any other document goes to the command parser.
QueryDigest GetQueryFromDoc(std::span<const digest::Element> doc, bool find);

// The digest of the document at the start of `bytes`; "corrupt query" and
// length 0 when it does not decode.
QueryDigest GetQuery(base::ByteView bytes, bool find);

}  // namespace nb::mongo

// The command parser: reduces a request's command or query document to what
// query metrics are keyed by: verb, collection, one extracted argument, the
// tags of its comments and the digest text, the document's shape with every
// value turned into "?" and every name normalised.
//
// Thread-safe: any number of connections parse at once. Each thread reuses its
// own scratch space, so a parse allocates little beyond the results, and keeps
// the results of the command shapes it has parsed (shape_cache.h): a shape
// seen before is not parsed again.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "digest/bson_doc.h"
#include "digest/tags.h"

namespace nb::digest {

struct ParsedCommand {
  std::string collection;  // trimmed, as it appeared in the command
  std::string method;      // the verb as written in the digest text
  std::string args;        // the argument the verb's extractor took, if any
  std::vector<Tag> tags;
  std::string wrapped;     // name of the command found inside {$query: {...}}
  bool truncated = false;  // the digest text reached the longest digest length
};

// Writes the digest text of `elements` (the request document, first element
// the verb) into `text`, which is cleared first, and the rest of the results
// into `out`, all of which is overwritten; pass the same strings every time to
// reuse their memory. With `find` the document is an OP_QUERY filter on
// a collection, without a verb: the text is "find(" + fields + ")" and the
// caller adds the collection.
//
// A document the parser rejects (empty, no collection where the verb needs
// one, an argument of the wrong shape, "$msg") gives an empty method and
// empty results.
void ParseBSON(std::span<const Element> elements, std::string& text, bool find, ParsedCommand& out);

}  // namespace nb::digest

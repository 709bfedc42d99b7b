// Argument and collection extractors of the command table. Outside input: every
// shape is checked and a wrong one gives an error text naming what was wrong.
// Only user names are taken from authentication payloads; the secret parts are
// never read into our own memory.
#pragma once

#include <span>
#include <string>

#include "base/result.h"
#include "digest/bson_doc.h"

namespace nb::digest {

// "cursors": an array of 64-bit ids; the non-negative ones, in decimal,
// joined with ",".
base::Result<std::string> ExtractKillCursors(std::span<const Element> doc);
// "user": the trimmed user name.
base::Result<std::string> ExtractAuthenticate(std::span<const Element> doc);
// "mechanism" and "payload": the user name of a SCRAM client-first message or
// a PLAIN payload; "censored" for a SCRAM payload of "xxx".
base::Result<std::string> ExtractSaslStart(std::span<const Element> doc);
// Removes the first string element named exactly "collection" and returns its
// trimmed value; empty when there is none.
std::string GetMoreCollection(Document& doc);

}  // namespace nb::digest

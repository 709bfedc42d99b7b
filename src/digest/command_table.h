// The table of known commands: what the digest of each command verb looks
// like and which argument it carries. Built once, on first use, and read-only
// afterwards, so any thread may look verbs up.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "digest/bson_doc.h"

namespace nb::digest {

// Takes the command's argument (a user name, cursor ids) from the whole
// document, verb element included; an error text says why the document does
// not have the expected shape.
using ArgsExtractor = base::Result<std::string> (*)(std::span<const Element> doc);
// Takes the collection out of the document, removing the element it took;
// empty when there is none.
using CollExtractor = std::string (*)(Document& doc);

struct MongoMethodDesc {
  // The command names a collection; its digest text starts "collection.".
  bool HasCollection = false;
  // A number in place of the collection runs the command on the whole database:
  // {aggregate: 1} with $currentOp, $documents, $listLocalSessions or a database change
  // stream. Such a command names no collection and is digested without the prefix, as
  // commands without a collection are.
  bool DatabaseLevel = false;
  // A warning in an OP_REPLY to this command is not counted.
  bool IgnoreWarnings = false;
  // The command is a query: the aggressive sort level sorts its fields.
  bool ItsAfind = false;
  // The command carries credentials (an authentication exchange, a user's password):
  // their values never appear in a text the agent renders or sends (credentials.h).
  bool Credentials = false;
  // The field holding highly variable content, stripped by the strip level.
  std::string_view TroublesomeField;
  ArgsExtractor argsExtractor = nullptr;
  CollExtractor collExtractor = nullptr;
};

// The descriptor of a lower-case verb, or nullptr for an unknown verb.
const MongoMethodDesc* LookupMethod(std::string_view verb);

// The verb of a command whose first element has this name: trimmed, lowered and
// without one leading "_".
std::string CommandVerb(std::string_view first_name);

}  // namespace nb::digest

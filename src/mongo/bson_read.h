// Document readers the validators share: documents at the start of a byte
// range, field-name lists, the merged sections of an OP_MSG, and the
// "code"/"errmsg" of replies. Elements returned are views into the bytes
// they were read from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "digest/bson_doc.h"

namespace nb::mongo {

// `getDocument`: the field list "[a,b]" of the document at the start of
// `bytes` (names trimmed and normalised, sorted by raw name when `sort`),
// empty for an empty document, with the document's length; "corrupt doc" and
// length 0 when it does not decode.
std::string FieldList(base::ByteView bytes, bool sort, size_t& length);

// `getOpMsgDoc`: the elements of every section of an OP_MSG body (after the
// flag bits) merged into one list, the body document's own first; `body_offset`
// is where the body document starts within `sections`; `check` says what is
// checked of each document. A sequence document that fails `check` ends its
// sequence without an error. `plain`, when given, tells whether the sections
// were the body then document sequences whose documents all passed `check`.
// Errors: "cannot parse BSON", "unsupported payloadType N", "unexpected EOF".
base::Status OpMsgElements(base::ByteView sections, digest::Document& merged, size_t& body_offset,
                           digest::Check check = digest::Check::kFull, bool* plain = nullptr);

// For sections OpMsgElements found `plain`, from their body document on: the
// documents whose top-level elements make the merged list, in its order (the
// body's first). False when the bytes are not such sections.
bool OpMsgDocuments(base::ByteView from_body, std::vector<base::ByteView>& docs);

// The text of a reply's error field: a string as it is, a 32-bit integer in
// decimal, any other type "UNK-" and its type name.
std::string CodeText(const digest::Element& e);

// An empty element list for one reader to fill, reused by every message the
// thread reads so that reading one allocates no list. The reader must be done
// with it before it calls anything else that takes it.
digest::Document& ScratchDocument();

// The element called `name` as a map of the document would hold it (a later
// duplicate wins), or null.
const digest::Element* FindElement(const digest::Document& doc, std::string_view name);

}  // namespace nb::mongo

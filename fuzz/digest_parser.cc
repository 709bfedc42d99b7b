// Fuzz target for the command parser and the full-text renderer. The first
// byte picks the mode (filter or command) and the digest levels; the rest is a
// run of BSON documents merged into one element list, as the sections of an
// OP_MSG are.
#include <cstddef>
#include <cstdint>
#include <string>

#include "digest/bson_doc.h"
#include "digest/bson_stringer.h"
#include "digest/digest_id.h"
#include "digest/levels.h"
#include "digest/normalize.h"
#include "digest/parse_bson.h"
#include "digest/process_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nb::digest;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const nb::base::ByteView bytes(data + 1, size - 1);
  // Each input runs alone on this thread, so installing here is safe.
  InstallDecodeSettings({.levels = {static_cast<SortLevel>(mode >> 1 & 3),
                                    static_cast<StripLevel>((mode >> 3 & 3) % 3)}});
  const bool find = (mode & 1) != 0;

  Document doc;
  size_t at = 0;
  while (at < bytes.size()) {
    nb::base::Result<size_t> n = AppendDocument(bytes.subspan(at), doc);
    if (!n.ok()) break;
    at += *n;
  }
  std::string text;
  ParsedCommand parsed;
  ParseBSON(doc, text, find, parsed);
  (void)DigestID(text);
  const BsonStringer stringer(doc, {}, parsed.collection, parsed.wrapped, find);
  (void)stringer.String();
  const BsonStringer raw({}, std::vector<uint8_t>(bytes.begin(), bytes.end()), "", "", find);
  (void)raw.String();
  (void)DigestString(nb::base::AsText(bytes));
  return 0;
}

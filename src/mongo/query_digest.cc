/*
 * Turns a request document into its digest text and method: an empty document gets a fixed text,
 * any other goes to the BSON command parser. Bytes that do not decode give "corrupt query".
 */
#include "mongo/query_digest.h"

#include "mongo/bson_read.h"

namespace nb::mongo {

QueryDigest GetQueryFromDoc(std::span<const digest::Element> doc, bool find) {
  QueryDigest q;
  if (doc.empty()) {
    q.text = find ? "find()" : "{}";
    q.method = find ? "find" : "other";
    return q;
  }
  digest::ParseBSON(doc, q.text, find, q);
  return q;
}

QueryDigest GetQuery(base::ByteView bytes, bool find) {
  digest::Document& doc = ScratchDocument();
  auto n = digest::AppendDocument(bytes, doc);
  if (!n) {
    QueryDigest q;
    q.text = "corrupt query";
    return q;
  }
  QueryDigest q = GetQueryFromDoc(doc, find);
  // Set only after a successful decode, so a corrupt document keeps length 0.
  q.length = *n;
  return q;
}

}  // namespace nb::mongo

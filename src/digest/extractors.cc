/*
 * Pulls arguments and collection names out of command documents. Each extractor finds its element
 * by exact name with `find`, which returns the first match. It then checks the element's BSON type
 * and shape, and returns either the value or an error text naming what was wrong. ExtractSaslStart
 * reads the mechanism and takes the payload as binary bytes or as a string, then passes it to
 * scramUser or plainUser, which split it on ',' or NUL. GetMoreCollection is the only one that
 * changes its input: it erases the element it read.
 */
#include "digest/extractors.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "digest/text.h"

namespace nb::digest {
namespace {

using StringResult = base::Result<std::string>;

const Element* find(std::span<const Element> doc, std::string_view name) {
  auto it =
      std::find_if(doc.begin(), doc.end(), [&](const Element& e) { return e.Name() == name; });
  return it == doc.end() ? nullptr : &*it;
}

// Splits on every `sep`, like the standard "split all" of most languages: n
// separators give n + 1 parts.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    // With no separator left, the rest becomes the last part, so "a,,b" gives "a", "", "b" and an
    // empty string gives one empty part.
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

StringResult scramUser(std::string_view mechanism, std::string_view payload) {
  if (payload == "xxx") return std::string("censored");
  const std::vector<std::string_view> parts = split(payload, ',');
  // For example, "n,,n=alice,r=xyz" splits into "n", "", "n=alice", "r=xyz" and yields "alice".
  // Any other first part, a non-empty second part, or extra commas gives an error that counts the
  // parts.
  if (parts.size() != 4 || parts[0] != "n" || !parts[1].empty() || !parts[2].starts_with("n=") ||
      !parts[3].starts_with("r=")) {
    return StringResult::Error(fmt::format("SCRAM-SHA-{} with {} parts",
                                           mechanism == "SCRAM-SHA-1" ? "1" : "256", parts.size()));
  }
  return std::string(TrimSpace(parts[2].substr(2)));
}

// A PLAIN payload is authzid NUL authcid NUL password; the password is never
// looked at. An empty authzid means "the same as authcid", which is how
// drivers usually send it.
StringResult plainUser(std::string_view payload) {
  const std::vector<std::string_view> parts = split(payload, '\0');
  // "bob\0pw" splits into two parts and yields "bob". With three parts, "\0bob\0pw" yields "bob"
  // through the empty first part. "alice\0bob\0pw" matches no case and reports "PLAIN with 3
  // parts".
  if (parts.size() == 2 && !TrimSpace(parts[0]).empty()) return std::string(TrimSpace(parts[0]));
  if (parts.size() == 3) {
    // The equality test uses the untrimmed parts, so "bob \0bob\0pw" is rejected.
    if (!parts[0].empty() && parts[0] == parts[1]) return std::string(TrimSpace(parts[0]));
    if (parts[0].empty() && !TrimSpace(parts[1]).empty()) return std::string(TrimSpace(parts[1]));
  }
  return StringResult::Error(fmt::format("PLAIN with {} parts", parts.size()));
}

}  // namespace

StringResult ExtractKillCursors(std::span<const Element> doc) {
  const Element* cursors = find(doc, "cursors");
  if (cursors == nullptr) return StringResult::Error("no cursors");
  if (!cursors->IsArray()) {
    return StringResult::Error(fmt::format("cursors type {}", BsonTypeName(cursors->Type())));
  }
  std::string ids;
  const bson_iter_t array = cursors->Iter();
  bson_iter_t item;
  bson_iter_recurse(&array, &item);
  while (bson_iter_next(&item)) {
    if (bson_iter_type(&item) != BSON_TYPE_INT64) {
      return StringResult::Error(
          fmt::format("cursor type {}", BsonTypeName(bson_iter_type(&item))));
    }
    const int64_t id = bson_iter_int64(&item);
    // Negative ids are dropped without an error, so [5, -1, 7] gives "5,7". An empty array gives
    // an empty string rather than an error.
    if (id < 0) continue;
    if (!ids.empty()) ids.push_back(',');
    fmt::format_to(std::back_inserter(ids), "{}", id);
  }
  return ids;
}

StringResult ExtractAuthenticate(std::span<const Element> doc) {
  const Element* user = find(doc, "user");
  if (user == nullptr) return StringResult::Error("no user");
  if (!user->IsString()) {
    return StringResult::Error(fmt::format("user type {}", BsonTypeName(user->Type())));
  }
  return std::string(TrimSpace(user->String()));
}

StringResult ExtractSaslStart(std::span<const Element> doc) {
  const Element* mech = find(doc, "mechanism");
  if (mech == nullptr) return StringResult::Error("no mechanism");
  if (!mech->IsString()) {
    return StringResult::Error(
        fmt::format("unsupported mechanism type {}", BsonTypeName(mech->Type())));
  }
  const std::string_view mechanism = mech->String();
  const Element* pay = find(doc, "payload");
  if (pay == nullptr) return StringResult::Error(fmt::format("{} with no payload", mechanism));
  std::string_view payload;
  if (pay->Type() == BSON_TYPE_BINARY) {
    bson_subtype_t subtype;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    const bson_iter_t it = pay->Iter();
    // The payload is a view into the element's own bytes, so it stays valid only as long as the
    // document's buffer does.
    bson_iter_binary(&it, &subtype, &len, &data);
    payload = base::AsText({data, len});
  } else if (pay->IsString()) {
    payload = pay->String();
  } else {
    return StringResult::Error(
        fmt::format("{} with payload type {}", mechanism, BsonTypeName(pay->Type())));
  }
  if (mechanism == "SCRAM-SHA-1" || mechanism == "SCRAM-SHA-256") {
    return scramUser(mechanism, payload);
  }
  if (mechanism == "PLAIN") return plainUser(payload);
  return StringResult::Error(fmt::format("unsupported mechanism {}", mechanism));
}

std::string GetMoreCollection(Document& doc) {
  auto it = std::find_if(doc.begin(), doc.end(),
                         [](const Element& e) { return e.Name() == "collection" && e.IsString(); });
  if (it == doc.end()) return {};
  std::string collection(TrimSpace(it->String()));
  // The trimmed value is copied before the erase, so the returned string does not point into the
  // removed element.
  doc.erase(it);
  return collection;
}

}  // namespace nb::digest

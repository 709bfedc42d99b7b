#include "mongo/bson_read.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "digest/normalize.h"
#include "digest/text.h"

namespace nb::mongo {

digest::Document& ScratchDocument() {
  // A large insert flattens every document it carries into one list; such a
  // list is let go instead of being kept for the thread's life.
  constexpr size_t kKeptCapacity = 1024;
  thread_local digest::Document doc;
  if (doc.capacity() > kKeptCapacity) {
    digest::Document().swap(doc);
  } else {
    doc.clear();
  }
  return doc;
}

std::string FieldList(base::ByteView bytes, bool sort, size_t& length) {
  digest::Document& doc = ScratchDocument();
  auto n = digest::AppendDocument(bytes, doc);
  if (!n) {
    length = 0;
    return "corrupt doc";
  }
  length = *n;
  if (doc.empty()) return "";
  if (sort) {
    std::stable_sort(
        doc.begin(), doc.end(),
        [](const digest::Element& a, const digest::Element& b) { return a.Name() < b.Name(); });
  }
  std::string out = "[";
  for (size_t i = 0; i < doc.size(); ++i) {
    if (i > 0) out.push_back(',');
    digest::AppendDigestString(digest::TrimSpace(doc[i].Name()), out);
  }
  out.push_back(']');
  return out;
}

namespace {

// Walks OP_MSG sections: `body(pos)` reads the body section whose kind byte is
// at `pos` and returns its document's length, 0 when it has none (an error);
// `doc(bytes)` reads the sequence document at the start of `bytes` and returns
// its length, 0 to end its sequence there.
template <typename Body, typename Doc>
base::Status walkSections(base::ByteView sections, Body body, Doc doc) {
  size_t pos = 0;
  while (sections.size() - pos >= 5) {
    const uint8_t kind = sections[pos];
    if (kind == 0) {
      const size_t n = body(pos);
      if (n == 0) return base::Status::Error("cannot parse BSON");
      pos += 1 + n;
    } else if (kind == 1) {
      const size_t rest = sections.size() - pos - 1;
      const int32_t size = static_cast<int32_t>(base::LoadLE32(sections.data() + pos + 1));
      if (rest <= 4 || size <= 4 || static_cast<size_t>(size) > rest) {
        pos += 1;  // unusable size: skip the kind byte only
        continue;
      }
      base::ByteReader sec(sections.subspan(pos + 5, static_cast<size_t>(size) - 4));
      pos += 1 + static_cast<size_t>(size);
      std::string_view identifier;
      if (!sec.ReadCString(identifier)) continue;
      while (!sec.Empty()) {
        const size_t n = doc(sec.Rest());
        if (n == 0) break;
        (void)sec.Skip(n);
      }
    } else {
      return base::Status::Error("unsupported payloadType " + std::to_string(kind));
    }
  }
  return base::Status::Ok();
}

}  // namespace

base::Status OpMsgElements(base::ByteView sections, digest::Document& merged, size_t& body_offset,
                           digest::Check check, bool* plain) {
  merged.clear();
  body_offset = 0;
  bool body_seen = false;
  bool is_plain = true;
  // A document that fails adds nothing; one without elements ends its section.
  base::Status st = walkSections(
      sections,
      [&](size_t pos) -> size_t {
        // Read in place at the end, then moved to the front: the command
        // element stays first even when sequences came earlier.
        const size_t before = merged.size();
        auto n = digest::AppendDocument(sections.subspan(pos + 1), merged, check);
        if (!n || merged.size() == before) return 0;
        std::rotate(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(before),
                    merged.end());
        if (body_seen || pos != 0) is_plain = false;
        body_offset = pos + 1;
        body_seen = true;
        return *n;
      },
      [&](base::ByteView bytes) -> size_t {
        const size_t before = merged.size();
        auto n = digest::AppendDocument(bytes, merged, check);
        if (!n) is_plain = false;
        return !n || merged.size() == before ? 0 : *n;
      });
  if (plain != nullptr) *plain = is_plain && body_seen;
  if (!st.ok()) return st;
  if (!body_seen || merged.empty()) return base::Status::Error("unexpected EOF");
  return base::Status::Ok();
}

bool OpMsgDocuments(base::ByteView from_body, std::vector<base::ByteView>& docs) {
  // (every document was read before: its length is all that is looked at)
  auto length = [](base::ByteView b) -> size_t {
    if (b.size() < 5) return 0;
    const uint32_t n = base::LoadLE32(b.data());
    return n >= 5 && n <= b.size() ? n : 0;
  };
  docs.clear();
  const size_t n = length(from_body);
  if (n == 0) return false;
  docs.push_back(from_body.first(n));
  return walkSections(
             from_body.subspan(n), [](size_t) -> size_t { return 0; },
             [&](base::ByteView bytes) -> size_t {
               const size_t m = length(bytes);
               if (m <= 5) return 0;  // (an empty document ends its sequence)
               docs.push_back(bytes.first(m));
               return m;
             })
      .ok();
}

std::string CodeText(const digest::Element& e) {
  switch (e.Type()) {
    case BSON_TYPE_UTF8:
      return std::string(e.String());
    case BSON_TYPE_INT32: {
      bson_iter_t it = e.Iter();
      return std::to_string(bson_iter_int32(&it));
    }
    default:
      return "UNK-" + std::string(digest::BsonTypeName(e.Type()));
  }
}

const digest::Element* FindElement(const digest::Document& doc, std::string_view name) {
  for (auto it = doc.rbegin(); it != doc.rend(); ++it) {
    if (it->Name() == name) return &*it;
  }
  return nullptr;
}

}  // namespace nb::mongo

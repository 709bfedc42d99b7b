#include "digest/bson_doc.h"

#include <array>

namespace nb::digest {
namespace {

enum class Walk { kOk, kTooDeep, kCorrupt };

// Walks every nested document, array and code-with-scope scope without
// recursion. It always refuses nesting beyond kMaxBsonDepth (the library's own
// validation recurses, and so do the readers that walk a document later).
// With `check_structure` it also refuses an element the library cannot step
// over (a length running past its container, a missing terminator, an unknown
// type): every check the library's validation makes except those of UTF-8.
Walk walkNesting(const bson_t* doc, bool check_structure) {
  // (bson_iter_t is over-aligned for its size, so it cannot be an array
  // element itself)
  struct Frame {
    bson_iter_t it;
  };
  std::array<Frame, kMaxBsonDepth> stack;
  // frames in use; stack[frames - 1] is the innermost open container
  size_t frames = 1;
  if (!bson_iter_init(&stack[0].it, doc)) return Walk::kCorrupt;
  while (frames > 0) {
    bson_iter_t& it = stack[frames - 1].it;
    if (!bson_iter_next(&it)) {
      // The iterator keeps where it failed; it is zero at the document's
      // regular end.
      if (check_structure && it.err_off != 0) return Walk::kCorrupt;
      --frames;
      continue;
    }
    const bson_type_t type = bson_iter_type(&it);
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    if (type == BSON_TYPE_DOCUMENT) {
      bson_iter_document(&it, &len, &data);
    } else if (type == BSON_TYPE_ARRAY) {
      bson_iter_array(&it, &len, &data);
    } else if (type == BSON_TYPE_CODEWSCOPE) {
      uint32_t code_len = 0;
      bson_iter_codewscope(&it, &code_len, &len, &data);
    } else {
      continue;
    }
    if (frames == stack.size()) return Walk::kTooDeep;
    bson_iter_t& child = stack[frames].it;
    if (data == nullptr || !bson_iter_init_from_data(&child, data, len)) {
      // Not one whole document (its last byte is not a terminator): the
      // library's validation steps over it without looking inside, and so does
      // the structure check. For the depth a document or array is still
      // walked, since the readers descend into it.
      if (check_structure || type == BSON_TYPE_CODEWSCOPE || !bson_iter_recurse(&it, &child)) {
        continue;
      }
    }
    ++frames;
  }
  return Walk::kOk;
}

}  // namespace

bson_iter_t Element::Iter() const {
  bson_iter_t it;
  bson_iter_init_from_data_at_offset(&it, doc_, doc_len_, off_, key_len_);
  return it;
}

base::ByteView Element::Raw() const {
  bson_iter_t it = Iter();
  // The next element starts where this one ends; the last one ends at the
  // document's terminating byte.
  const uint32_t end = bson_iter_next(&it) ? bson_iter_offset(&it) : doc_len_ - 1;
  return {doc_ + off_, end - off_};
}

std::string_view Element::String() const {
  if (!IsString()) return {};
  const bson_iter_t it = Iter();
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return {s, len};
}

base::Result<size_t> AppendDocument(base::ByteView bytes, Document& out, Check check) {
  if (bytes.size() < 5) return base::Result<size_t>::Error("BSON document too short");
  const auto n = static_cast<int32_t>(base::LoadLE32(bytes.data()));
  if (n < 5 || static_cast<size_t>(n) > bytes.size()) {
    return base::Result<size_t>::Error("BSON document length out of range");
  }
  bson_t doc;
  if (!bson_init_static(&doc, bytes.data(), static_cast<size_t>(n))) {
    return base::Result<size_t>::Error("corrupt BSON document");
  }
  if (check == Check::kStructure) {
    switch (walkNesting(&doc, true)) {
      case Walk::kOk:
        break;
      case Walk::kTooDeep:
        return base::Result<size_t>::Error("BSON document nested too deeply");
      case Walk::kCorrupt:
        return base::Result<size_t>::Error("corrupt BSON document");
    }
  } else {
    // Each nested container takes at least 7 bytes (type, empty key, empty
    // document), so a small document cannot be too deep: only larger ones are walked.
    constexpr int32_t kSmallestTooDeep = 5 + 7 * kMaxBsonDepth;
    if (n >= kSmallestTooDeep && walkNesting(&doc, false) == Walk::kTooDeep) {
      return base::Result<size_t>::Error("BSON document nested too deeply");
    }
    size_t err_offset = 0;
    if (!bson_validate(&doc, BSON_VALIDATE_NONE, &err_offset)) {
      return base::Result<size_t>::Error("corrupt BSON document");
    }
  }
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return base::Result<size_t>::Error("corrupt BSON document");
  while (bson_iter_next(&it)) out.emplace_back(bytes.data(), static_cast<uint32_t>(n), it);
  return static_cast<size_t>(n);
}

void AppendChildren(const Element& parent, Document& out) {
  const bson_iter_t it = parent.Iter();
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  if (parent.IsDocument()) {
    bson_iter_document(&it, &len, &data);
  } else if (parent.IsArray()) {
    bson_iter_array(&it, &len, &data);
  }
  bson_iter_t child;
  if (data == nullptr || !bson_iter_init_from_data(&child, data, len)) return;
  while (bson_iter_next(&child)) out.emplace_back(data, len, child);
}

std::vector<uint8_t> EncodeDocument(std::span<const Element> elements) {
  size_t size = 5;
  for (const Element& e : elements) size += e.Raw().size();
  std::vector<uint8_t> out(4);
  out.reserve(size);
  for (const Element& e : elements) {
    const base::ByteView raw = e.Raw();
    out.insert(out.end(), raw.begin(), raw.end());
  }
  out.push_back(0);
  base::StoreLE32(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

std::string_view BsonTypeName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "float64";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "objectid";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_DATE_TIME:
      return "datetime";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_DBPOINTER:
      return "dbpointer";
    case BSON_TYPE_CODE:
      return "javascript";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "javascriptwithscope";
    case BSON_TYPE_INT32:
      return "int32";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "int64";
    case BSON_TYPE_DECIMAL128:
      return "decimal128";
    case BSON_TYPE_MAXKEY:
      return "maxkey";
    case BSON_TYPE_MINKEY:
      return "minkey";
    case BSON_TYPE_EOD:
      break;
  }
  return "unknown";
}

}  // namespace nb::digest

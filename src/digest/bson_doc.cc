#include "digest/bson_doc.h"

#include <array>
#include <cstring>

namespace nb::digest {
namespace {

// What a walk over a document looks at besides its nesting depth.
enum class Look {
  kDepth,      // nesting only
  kStructure,  // also whether the library can step over every element
  kText,       // also whether every name and text is plain ASCII
};

enum class Walk { kOk, kTooDeep, kCorrupt, kNotAscii };

bool isAscii(const char* s, size_t n) {
  unsigned char bits = 0;
  for (size_t i = 0; i < n; ++i) bits |= static_cast<unsigned char>(s[i]);
  return bits < 0x80;
}

// Whether the name and any text of the element are ASCII, so that no UTF-8
// check of the library's validation can fail on them. A code-with-scope counts
// as not: the library's validation of one has its own rules.
bool asciiText(const bson_iter_t& it, bson_type_t type) {
  // (the library's inline readers: this runs for every element)
  if (!isAscii(bson_iter_key_unsafe(&it), it.d1 - it.key - 1)) return false;
  switch (type) {
    case BSON_TYPE_UTF8:
    case BSON_TYPE_CODE:
    case BSON_TYPE_SYMBOL: {
      size_t len = 0;
      const char* s = bson_iter_utf8_unsafe(&it, &len);
      return isAscii(s, len);
    }
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&it, &options);
      return isAscii(pattern, strlen(pattern)) && isAscii(options, strlen(options));
    }
    case BSON_TYPE_DBPOINTER: {
      uint32_t len = 0;
      const char* collection = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(&it, &len, &collection, &oid);
      return isAscii(collection, len);
    }
    case BSON_TYPE_CODEWSCOPE:
      return false;
    default:
      return true;
  }
}

// Walks every nested document, array and code-with-scope scope without
// recursion (the library's own validation recurses, and so do the readers that
// walk a document later), refusing nesting beyond kMaxBsonDepth, and checks
// what `look` says. The structure checks are those of the library's
// validation: an element it cannot step over (a length running past its
// container, a missing terminator, an unknown type) is corrupt; a container
// whose bytes are not one whole document (no terminator at its end) is not
// looked into, except that a document or array is still walked for its depth,
// since the readers descend into it.
Walk walkNesting(const bson_t* doc, Look look) {
  // (bson_iter_t is over-aligned for its size, so it cannot be an array
  // element itself)
  struct Frame {
    bson_iter_t it;
    bool depth_only;
  };
  std::array<Frame, kMaxBsonDepth> stack;
  // frames in use; stack[frames - 1] is the innermost open container
  size_t frames = 1;
  stack[0].depth_only = look == Look::kDepth;
  if (!bson_iter_init(&stack[0].it, doc)) return Walk::kCorrupt;
  while (frames > 0) {
    Frame& f = stack[frames - 1];
    if (!bson_iter_next(&f.it)) {
      // The iterator keeps where it failed; it is zero at the document's
      // regular end.
      if (!f.depth_only && f.it.err_off != 0) return Walk::kCorrupt;
      --frames;
      continue;
    }
    const bson_type_t type = bson_iter_type_unsafe(&f.it);
    if (look == Look::kText && !f.depth_only && !asciiText(f.it, type)) return Walk::kNotAscii;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    if (type == BSON_TYPE_DOCUMENT) {
      bson_iter_document(&f.it, &len, &data);
    } else if (type == BSON_TYPE_ARRAY) {
      bson_iter_array(&f.it, &len, &data);
    } else if (type == BSON_TYPE_CODEWSCOPE) {
      uint32_t code_len = 0;
      bson_iter_codewscope(&f.it, &code_len, &len, &data);
    } else {
      continue;
    }
    if (frames == stack.size()) return Walk::kTooDeep;
    Frame& child = stack[frames];
    if (data != nullptr && bson_iter_init_from_data(&child.it, data, len)) {
      child.depth_only = f.depth_only;
    } else if (type != BSON_TYPE_CODEWSCOPE && bson_iter_recurse(&f.it, &child.it)) {
      child.depth_only = true;
    } else {
      continue;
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
  const bson_iter_t it = Iter();
  // Positioning the iterator on the element measured it: the next element
  // (or, after the last one, the document's terminating byte) starts there.
  return {doc_ + off_, it.next_off - off_};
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
  // A full check is the library's validation. When every name and text is
  // ASCII, none of its UTF-8 checks can fail and the structure walk gives its
  // verdict at a fraction of the cost; otherwise the library decides.
  Walk walk = walkNesting(&doc, check == Check::kFull ? Look::kText : Look::kStructure);
  if (walk == Walk::kNotAscii) {
    walk = walkNesting(&doc, Look::kDepth);
    size_t err_offset = 0;
    if (walk == Walk::kOk && !bson_validate(&doc, BSON_VALIDATE_NONE, &err_offset)) {
      walk = Walk::kCorrupt;
    }
  }
  if (walk == Walk::kTooDeep) return base::Result<size_t>::Error("BSON document nested too deeply");
  if (walk != Walk::kOk) return base::Result<size_t>::Error("corrupt BSON document");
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

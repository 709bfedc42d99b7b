// BSON documents read in place with libbson. A document is checked whole
// (structure, lengths, terminators, nesting depth) before any element is
// handed out, so code that walks the elements afterwards cannot run past the
// buffer or recurse without bound. A document that does not decode is an error
// value, never a crash.
//
// An Element is a view: it stays valid only as long as the bytes it was read
// from. Copy a list into owned bytes with EncodeDocument before keeping it past
// the buffer's life.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace nb::digest {

// Documents nested deeper than this are refused: deeper nesting has no use in
// a query, and walking it recursively could exhaust a thread's stack.
inline constexpr int kMaxBsonDepth = 200;

// One element (name and value) of a checked document: a small view (the
// document's bytes and the element's offsets) that is cheap to copy and sort.
class Element {
 public:
  // `it` is positioned on an element of the document `doc` of `doc_len` bytes.
  Element(const uint8_t* doc, uint32_t doc_len, bson_iter_t& it)
      : doc_(doc),
        doc_len_(doc_len),
        off_(bson_iter_offset(&it)),
        key_len_(bson_iter_key_len(&it)),
        end_(it.next_off) {}
  // The element of `doc` that starts at `off`, has a name of `key_len` bytes
  // and ends where the next one starts, at `end`.
  Element(const uint8_t* doc, uint32_t doc_len, uint32_t off, uint32_t key_len, uint32_t end)
      : doc_(doc), doc_len_(doc_len), off_(off), key_len_(key_len), end_(end) {}

  [[nodiscard]] std::string_view Name() const {
    return {reinterpret_cast<const char*>(doc_) + off_ + 1, key_len_};
  }
  [[nodiscard]] bson_type_t Type() const { return static_cast<bson_type_t>(doc_[off_]); }
  // An iterator positioned on this element, for libbson's typed readers
  // (bson_iter_int64, bson_iter_binary, ...).
  [[nodiscard]] bson_iter_t Iter() const;
  // The element's bytes as they appear in its document: type, name, value.
  [[nodiscard]] base::ByteView Raw() const { return {doc_ + off_, end_ - off_}; }

  [[nodiscard]] bool IsString() const { return Type() == BSON_TYPE_UTF8; }
  [[nodiscard]] bool IsDocument() const { return Type() == BSON_TYPE_DOCUMENT; }
  [[nodiscard]] bool IsArray() const { return Type() == BSON_TYPE_ARRAY; }
  // The text of a string value (it may hold any bytes, NUL included); empty
  // for every other type.
  [[nodiscard]] std::string_view String() const;

 private:
  const uint8_t* doc_;
  uint32_t doc_len_;
  uint32_t off_;
  uint32_t key_len_;
  uint32_t end_;
};

// An ordered list of elements, in document order.
using Document = std::vector<Element>;

// What AppendDocument checks of a document.
enum class Check {
  // Structure and the UTF-8 of every key: for documents whose names and values
  // are read or rendered.
  kFull,
  // Structure only (lengths, terminators, types, nesting): for documents of
  // which only a few elements, found by their name, are read, such as replies
  // whose cursor batches are never looked at.
  kStructure,
  // The top level only: each element is stepped over by its length, what a
  // document or array holds is not looked at (the library path, which checks
  // the structure of all of it, still decides where the quick walk is not
  // sure). For seeing whether a document has an element of some name; a
  // reader that takes its value reads the document again with kStructure.
  // It accepts every document kStructure accepts, and maybe more.
  kTopLevel,
};

// Reads the document at the start of `bytes`: its int32 length n must fit in
// `bytes` and the n bytes must be a well-formed document (as `check` says).
// Appends its top-level elements to `out` and returns n. Bytes after the
// document are left alone.
base::Result<size_t> AppendDocument(base::ByteView bytes, Document& out,
                                    Check check = Check::kFull);

// Whether a reader of the document at the start of `bytes` could find an
// element named one of `names` at its top level: false only when the walk
// stepped over its whole top level (as kTopLevel reads it) and saw none of
// them; true whenever it is not sure. For passing over documents whose other
// elements are of no interest without listing them.
bool MayHaveTopLevelName(base::ByteView bytes, std::span<const std::string_view> names);

// Appends the elements (or array items, named "0", "1", ...) of a document or
// array element; does nothing for other types.
void AppendChildren(const Element& parent, Document& out);

// Writes the shape of an element at `out`, not past `end`, and moves `out`
// past it: its kind (document, array or other value: one byte), its name and
// a zero byte and, for a document, the same of every element it holds and then
// a zero byte; for an array, the same of its items up to the first that is not
// a document (a digest renders an array up to there) and then a zero byte.
// Values are left out. False (with `out` anywhere up to `end`) when it holds a
// kind of element whose layout the walk does not know, or when the shape does
// not fit.
bool AppendShape(const Element& e, char*& out, const char* end);

// The elements as one owned BSON document, copied byte for byte (array
// element names are kept as they came, whatever they are).
std::vector<uint8_t> EncodeDocument(std::span<const Element> elements);

// A short name of a value's type, for error texts ("string", "int32",
// "int64", "float64", "document", "array", "binary", "null", ...).
std::string_view BsonTypeName(bson_type_t type);

}  // namespace nb::digest

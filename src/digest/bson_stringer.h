// The full text of a request, rendered only when a consumer asks a query
// event for it: "collection.verb(" + the remaining elements as JSON + ")",
// for example orders.find({"status":"A"}) (see ext_json.h for the value forms).
//
// Owns copies of everything it renders from, so it outlives the captured
// buffers. Immutable once built: String() may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_buffer.h"
#include "digest/bson_doc.h"
#include "digest/command_table.h"

namespace nb::digest {

class BsonStringer {
 public:
  // What the maker of a stringer vouches for in its raw bytes.
  enum class Bytes : bool {
    kAsCaptured,  // nothing: they may not be a well-formed document at all
    kChecked,     // the document they start with was read by AppendDocument
                  // with Check::kFull or kStructure
  };

  // Lists the documents within `raw` whose top-level elements, in order, are
  // a request's (when more than the document `raw` starts with); false when
  // they cannot be found.
  using Documents = bool (*)(base::ByteView raw, std::vector<base::ByteView>& docs);

  // `doc`: the parsed element list (may be empty), of a document read with
  // Check::kFull or kStructure; `raw`: the request document bytes as captured
  // (may be empty), rendered when `doc` is empty; `collection`, `wrapped`,
  // `find`: as the command parser found them. `documents`, when given, finds
  // the documents in `raw` (as vouched for by `checked`) whose elements are
  // rendered instead of its first one's: the maker then keeps no list of them.
  BsonStringer(std::span<const Element> doc, std::vector<uint8_t> raw, std::string collection,
               std::string wrapped, bool find, Bytes checked = Bytes::kAsCaptured,
               Documents documents = nullptr);

  // The same, in a stringer the thread gave back earlier (Recycle) when there
  // is one, whose storage then takes the copies: a request's renderer costs no
  // allocation once the thread's events are being reused.
  static std::unique_ptr<BsonStringer> Make(std::span<const Element> doc, base::ByteView raw,
                                            std::string_view collection, std::string_view wrapped,
                                            bool find, Bytes checked,
                                            Documents documents = nullptr);
  // Gives a stringer nobody renders from any more back for Make on this
  // thread to reuse (or frees it: a large one, or when enough are kept).
  static void Recycle(std::unique_ptr<BsonStringer> s);

  // The full text; empty when there is nothing to render or the bytes are
  // not a well-formed document. The structure of bytes not vouched for is
  // checked before they are rendered; the decoder checked the rest when it
  // read the request. Credentials are masked (credentials.h).
  [[nodiscard]] std::string String() const;

  // For a line that shows the full text as a JSON string: appends String()'s
  // text already escaped as the string's inside (see ext_json.h), without
  // making the text first. False, with `line` as it was, when the text holds a
  // byte above ASCII: such text is left to the caller's JSON library.
  [[nodiscard]] bool AppendEscaped(base::LineBuffer& line) const;

  // The raw request bytes as captured (empty when none were kept); for a
  // command that carries credentials, its document with them masked instead.
  [[nodiscard]] std::vector<uint8_t> Raw() const;

 private:
  // Sets what the constructor's arguments but `raw` set.
  void Keep(std::span<const Element> doc, std::string_view collection, std::string_view wrapped,
            bool find, Bytes checked, Documents documents);
  // The request document's top-level elements, read from the element list or
  // the raw bytes into `doc`; empty when there is none or they are not
  // well-formed. `masked` holds the bytes of a masked copy when the command
  // carries credentials. Returns the bytes the elements were read from.
  base::ByteView Read(Document& doc, std::vector<uint8_t>& masked) const;
  // Appends what the text starts with ("collection.verb(" and a lone string
  // argument) to `text`, from the document's first element and whether it is
  // alone; returns the command's collection extractor (null for none and for
  // a find, all of whose elements follow).
  CollExtractor Head(const Element& first, bool alone, std::string& text) const;
  // The same from the element list, returning the elements that follow as
  // JSON (some of `doc`, which may be changed).
  std::span<const Element> Head(Document& doc, std::string& text) const;
  // AppendEscaped for the usual request, read where its elements lie instead
  // of listed first: none when the request needs the list (bytes not vouched
  // for, a wrapped command, credentials, an element the head takes away).
  std::optional<bool> AppendEscapedWhereTheyLie(base::LineBuffer& line) const;

  std::vector<uint8_t> doc_;  // the element list as one document, or empty
  std::vector<uint8_t> raw_;
  std::string collection_;
  std::string wrapped_;
  Documents documents_;  // null: the elements are those of one document
  bool find_;
  bool checked_;  // doc_, or else raw_, is a well-formed document
};

}  // namespace nb::digest

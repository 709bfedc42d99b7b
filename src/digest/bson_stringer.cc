#include "digest/bson_stringer.h"

#include <cstring>

#include "base/thread_spares.h"
#include "digest/command_table.h"
#include "digest/credentials.h"
#include "digest/ext_json.h"
#include "digest/text.h"
#include "log/log.h"

namespace nb::digest {
namespace {

// A lone string argument, quoted with backslashes and double quotes escaped.
void appendQuoted(std::string_view s, std::string& out) {
  out.push_back('"');
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// The top-level element list of the text being rendered, reused by every text
// the thread renders; a list that grew long (a large insert's merged
// documents) is let go when the text is done.
class ScratchElements {
 public:
  ScratchElements() { list().clear(); }
  ~ScratchElements() {
    if (list().capacity() > kKept) Document().swap(list());
  }
  ScratchElements(const ScratchElements&) = delete;
  ScratchElements& operator=(const ScratchElements&) = delete;
  Document& operator*() { return list(); }

 private:
  static constexpr size_t kKept = 1024;
  static Document& list() {
    thread_local Document doc;
    return doc;
  }
};

// The documents a request's elements come from, reused by every text the
// thread renders.
std::vector<base::ByteView>& scratchDocuments() {
  thread_local std::vector<base::ByteView> docs;
  return docs;
}

void freeStringer(BsonStringer* s) { delete s; }

// The stringers given back on this thread, for Make to reuse.
using StringerSpares = base::ThreadSpares<BsonStringer, 256, freeStringer>;

}  // namespace

BsonStringer::BsonStringer(std::span<const Element> doc, std::vector<uint8_t> raw,
                           std::string collection, std::string wrapped, bool find, Bytes checked,
                           Documents documents)
    : raw_(std::move(raw)) {
  Keep(doc, collection, wrapped, find, checked, documents);
}

void BsonStringer::Keep(std::span<const Element> doc, std::string_view collection,
                        std::string_view wrapped, bool find, Bytes checked, Documents documents) {
  if (!doc.empty()) doc_ = EncodeDocument(doc);
  collection_.assign(collection);
  wrapped_.assign(wrapped);
  documents_ = documents;
  find_ = find;
  checked_ = !doc_.empty() || checked == Bytes::kChecked;
}

std::unique_ptr<BsonStringer> BsonStringer::Make(std::span<const Element> doc, base::ByteView raw,
                                                 std::string_view collection,
                                                 std::string_view wrapped, bool find, Bytes checked,
                                                 Documents documents) {
  std::unique_ptr<BsonStringer> s(StringerSpares::Take());
  if (s == nullptr) {
    return std::make_unique<BsonStringer>(doc, std::vector<uint8_t>(raw.begin(), raw.end()),
                                          std::string(collection), std::string(wrapped), find,
                                          checked, documents);
  }
  s->raw_.assign(raw.begin(), raw.end());
  s->Keep(doc, collection, wrapped, find, checked, documents);
  return s;
}

void BsonStringer::Recycle(std::unique_ptr<BsonStringer> s) {
  // A stringer of a large request is let go rather than keep its storage.
  constexpr size_t kKeptBytes = 4096;
  if (s == nullptr || s->raw_.capacity() > kKeptBytes) return;
  s->raw_.clear();
  std::vector<uint8_t>().swap(s->doc_);  // rarely used: not kept
  StringerSpares::Give(s.release());     // freed there when enough are kept
}

base::ByteView BsonStringer::Read(Document& doc, std::vector<uint8_t>& masked) const {
  if (doc_.empty() && raw_.empty()) return {};
  const base::ByteView bytes = doc_.empty() ? raw_ : doc_;
  if (documents_ != nullptr) {
    std::vector<base::ByteView>& docs = scratchDocuments();
    bool read = documents_(bytes, docs);
    for (size_t i = 0; read && i < docs.size(); ++i)
      read = AppendDocument(docs[i], doc, Check::kTopLevel).ok();
    if (!read) {
      log::Debugf("Unmarshal failed: the request's documents do not read");
      doc.clear();
      return {};
    }
  } else {
    // A checked document is only stepped over at its top level; bytes nobody
    // checked have their structure checked, which is all that rendering needs
    // (invalid UTF-8 is rendered as U+FFFD).
    base::Result<size_t> read =
        AppendDocument(bytes, doc, checked_ ? Check::kTopLevel : Check::kStructure);
    if (!read.ok()) {
      log::Debugf("Unmarshal failed: {}", read.error());
      doc.clear();
      return {};
    }
  }
  if (!find_ && CarriesCredentials(doc, wrapped_)) {
    masked = MaskCredentials(doc, wrapped_);
    doc.clear();
    (void)AppendDocument(masked, doc, Check::kTopLevel);
    return masked;
  }
  return bytes;
}

std::vector<uint8_t> BsonStringer::Raw() const {
  if (raw_.empty()) return {};
  std::vector<uint8_t> masked;
  ScratchElements doc;
  (void)Read(*doc, masked);
  // A masked command goes out as its one masked document: what followed it
  // (further documents, sections) is not needed to show an authentication.
  return masked.empty() ? raw_ : masked;
}

CollExtractor BsonStringer::Head(const Element& first, bool alone, std::string& text) const {
  bool quoted = false;  // the lone string argument of a one-element command
  std::string_view name = first.Name();
  if (!collection_.empty()) {
    text.append(collection_).push_back('.');
  } else if (first.IsString() && !TrimSpace(first.String()).empty()) {
    if (name == "find") {
      text.append(first.String()).push_back('.');
    } else if (alone && !find_) {  // a find keeps the element itself
      quoted = true;
    }
  } else if (!wrapped_.empty() && !find_ && (name == "$query" || name == "query")) {
    name = wrapped_;
  }

  if (find_) {
    text.append("find(");
    return nullptr;
  }
  text.append(name).push_back('(');
  if (quoted) appendQuoted(first.String(), text);
  std::string lowered;
  AppendLower(name, lowered);
  const MongoMethodDesc* desc = LookupMethod(lowered);
  return desc != nullptr ? desc->collExtractor : nullptr;
}

std::span<const Element> BsonStringer::Head(Document& doc, std::string& text) const {
  const CollExtractor extract = Head(doc[0], doc.size() == 1, text);
  if (find_) return doc;
  if (extract != nullptr) {
    doc.erase(doc.begin());
    extract(doc);
    return doc;
  }
  return std::span<const Element>(doc).subspan(1);
}

std::optional<bool> BsonStringer::AppendEscapedWhereTheyLie(base::LineBuffer& line) const {
  const base::ByteView bytes = doc_.empty() ? raw_ : doc_;
  // (a checked document: its length fits, its last byte ends it)
  if (!checked_ || !wrapped_.empty() || bytes.size() < 5) return std::nullopt;
  // the documents whose elements follow the first one's
  std::span<const base::ByteView> more;
  if (documents_ != nullptr) {
    std::vector<base::ByteView>& docs = scratchDocuments();
    if (!documents_(bytes, docs)) return std::nullopt;
    more = std::span<const base::ByteView>(docs).subspan(1);
  }
  const uint32_t len = base::LoadLE32(bytes.data());
  if (len <= 5 || len > bytes.size()) return std::nullopt;
  const uint8_t* const d = bytes.data();
  const void* nul = std::memchr(d + 5, 0, len - 5);
  if (nul == nullptr) return std::nullopt;
  const auto key_len = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - (d + 5));
  const uint32_t v = 5 + key_len + 1;
  if (v > len - 1) return std::nullopt;
  const size_t size = BsonValueSize(d[4], d + v, len - 1 - v);
  if (size == SIZE_MAX) return std::nullopt;
  const auto next = static_cast<uint32_t>(v + size);
  const Element first(d, len, 4, key_len, next);
  // What carries credentials goes the masking way.
  if (!find_ &&
      (IsCredentialCommand(first.Name()) || StartsSpeculativeAuthentication(first.Name()))) {
    return std::nullopt;
  }
  std::string head;
  if (Head(first, next == len - 1 && more.empty(), head) != nullptr) return std::nullopt;

  const size_t start = line.View().size();
  bool (*const stop)(std::string_view) = find_ ? nullptr : StartsSpeculativeAuthentication;
  bool ascii = AppendJsonEscaped(head, line);
  Escaped rest = Escaped::kDone;
  if (ascii) {
    rest = AppendDocumentJsonEscaped(bytes.first(len), find_ ? 4 : next, bytes, stop, line);
    // Each further document holds elements; it is separated from what came
    // before it by a comma.
    bool written = find_ || next < len - 1;
    for (size_t i = 0; i < more.size() && rest != Escaped::kStopped; ++i, written = true) {
      if (rest == Escaped::kNotAscii) ascii = false;
      if (written) line.Append(",");
      rest = AppendDocumentJsonEscaped(more[i], 4, bytes, stop, line);
    }
    if (rest == Escaped::kNotAscii) ascii = false;
  }
  if (ascii && rest == Escaped::kDone) {
    line.Append(")");
    return true;
  }
  line.Cut(start);
  if (rest == Escaped::kStopped) return std::nullopt;
  return false;
}

std::string BsonStringer::String() const {
  std::vector<uint8_t> masked;
  ScratchElements doc;
  const base::ByteView bytes = Read(*doc, masked);
  if ((*doc).empty()) return {};

  std::string text;
  // The text runs about as long as the document's bytes: one allocation for
  // most requests.
  text.reserve(collection_.size() + (doc_.empty() ? raw_ : doc_).size() + 32);
  AppendElementsJson(Head(*doc, text), text, bytes);
  text.push_back(')');
  return text;
}

bool BsonStringer::AppendEscaped(base::LineBuffer& line) const {
  if (const std::optional<bool> done = AppendEscapedWhereTheyLie(line)) return *done;
  std::vector<uint8_t> masked;
  ScratchElements doc;
  const base::ByteView bytes = Read(*doc, masked);
  if ((*doc).empty()) return true;

  const size_t start = line.View().size();
  std::string head;
  const std::span<const Element> rest = Head(*doc, head);
  if (AppendJsonEscaped(head, line) && AppendElementsJsonEscaped(rest, bytes, line)) {
    line.Append(")");
    return true;
  }
  line.Cut(start);
  return false;
}

}  // namespace nb::digest

#include "digest/bson_stringer.h"

#include <cstring>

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

}  // namespace

BsonStringer::BsonStringer(std::span<const Element> doc, std::vector<uint8_t> raw,
                           std::string collection, std::string wrapped, bool find, Bytes checked)
    : doc_(doc.empty() ? std::vector<uint8_t>() : EncodeDocument(doc)),
      raw_(std::move(raw)),
      collection_(std::move(collection)),
      wrapped_(std::move(wrapped)),
      find_(find),
      checked_(!doc_.empty() || checked == Bytes::kChecked) {}

base::ByteView BsonStringer::Read(Document& doc, std::vector<uint8_t>& masked) const {
  if (doc_.empty() && raw_.empty()) return {};
  const base::ByteView bytes = doc_.empty() ? raw_ : doc_;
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
  if (Head(first, next == len - 1, head) != nullptr) return std::nullopt;

  const size_t start = line.View().size();
  Escaped rest = Escaped::kNotAscii;
  if (AppendJsonEscaped(head, line)) {
    rest = AppendDocumentJsonEscaped(bytes.first(len), find_ ? 4 : next, bytes,
                                     find_ ? nullptr : StartsSpeculativeAuthentication, line);
  }
  if (rest == Escaped::kDone) {
    line.Append(")");
    return true;
  }
  line.Cut(start);
  if (rest == Escaped::kNotAscii) return false;
  return std::nullopt;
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

#include "mongo/validators.h"

#include <fmt/format.h>

#include <string_view>

#include "digest/levels.h"
#include "digest/normalize.h"
#include "digest/process_settings.h"
#include "digest/text.h"
#include "mongo/bson_read.h"
#include "mongo/query_digest.h"
#include "mongo/wire.h"

namespace nb::mongo {
namespace {

using S = base::Status;

S Eof() { return S::Error(kEOF); }
S Err(std::string text) { return S::Error(std::move(text)); }

S UnknownBits(uint32_t flags) { return Err(fmt::format("unknown bits set in flag={:04x}", flags)); }

bool SortFields() { return digest::Settings().levels.sort != digest::kSortNone; }

// The request documents handed to a renderer were read in full above.
constexpr auto kRead = digest::BsonStringer::Bytes::kChecked;

// Whether a request of `length` bytes is kept to render its full text.
bool KeepsText(size_t length) {
  const digest::DecodeSettings& s = digest::Settings();
  return s.keep_request_texts && static_cast<int64_t>(length) <= s.max_important_sample_length;
}

}  // namespace

S validatorRejected(base::ByteView, bool, OpArgs& out) {
  out.emplace<std::monostate>();
  return S::Ok();
}

S validatorOpUpdate(base::ByteView payload, bool, OpArgs& out) {
  base::ByteReader r(payload);
  int32_t zero = 0;
  std::string_view ns;
  if (!r.ReadLE32(zero)) return Eof();
  if (zero != 0) return Err(fmt::format("ZERO reserved field must be 0, but is {}", zero));
  if (!r.ReadCString(ns) || r.Remaining() < 12) return Eof();
  uint32_t flags = 0;
  (void)r.ReadLE32(flags);
  if (flags > 3) return UnknownBits(flags);
  OpUpdate& u = out.emplace<OpUpdate>();
  const bool sort = SortFields();
  size_t len = 0;
  u.selector = FieldList(r.Rest(), sort, len);
  if (len == 0) return Err(fmt::format("cannot parse selector [{}]", u.selector));
  (void)r.Skip(len);
  if (digest::Settings().levels.strip <= digest::kStripPolite) {
    u.update = FieldList(r.Rest(), sort, len);
    if (len == 0) return Err(fmt::format("cannot parse update [{}]", u.update));
  } else {
    u.update = "[?]";
  }
  u.collection = digest::DigestString(ns);
  return S::Ok();
}

S validatorOpInsert(base::ByteView payload, bool, OpArgs& out) {
  base::ByteReader r(payload);
  uint32_t flags = 0;
  std::string_view ns;
  if (!r.ReadLE32(flags)) return Eof();
  if (flags > 1) return UnknownBits(flags);
  if (!r.ReadCString(ns)) return Eof();
  out.emplace<OpInsert>(OpInsert{digest::DigestString(ns)});
  return S::Ok();
}

S validatorOpQuery(base::ByteView payload, bool, OpArgs& out) {
  base::ByteReader r(payload);
  uint32_t flags = 0;
  std::string_view ns;
  if (!r.ReadLE32(flags)) return Eof();
  if ((flags & 1) != 0 || flags > 0xff) return UnknownBits(flags);
  if (!r.ReadCString(ns) || payload.size() < ns.size() + 17) return Eof();
  int32_t skip = 0;
  int32_t to_return = 0;
  if (!r.ReadLE32(skip) || !r.ReadLE32(to_return)) return Eof();
  if (skip < 0) return Err(fmt::format("numberToSkip={} < 0", skip));

  OpQuery& q = out.emplace<OpQuery>();
  q.find = !ns.ends_with(".$cmd");
  const base::ByteView query_bytes = r.Rest();
  QueryDigest qd = GetQuery(query_bytes, q.find);
  if (qd.length == 0) return Err(fmt::format("cannot parse query [{}]", qd.text));
  (void)r.Skip(qd.length);

  std::vector<std::string_view> parts;
  for (size_t b = 0;;) {
    size_t e = ns.find('.', b);
    parts.push_back(ns.substr(b, e == std::string_view::npos ? e : e - b));
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  q.database = std::string(digest::TrimSpace(parts[0]));
  if (q.find) {
    auto iequal = [](std::string_view a, std::string_view b) {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (digest::AsciiLower(a[i]) != digest::AsciiLower(b[i])) return false;
      return true;
    };
    std::string prefix;
    if (iequal(q.database, "admin") || (parts.size() > 1 && iequal(parts[1], "system"))) {
      prefix = digest::DigestString(ns);
    } else {
      prefix = digest::DigestString(parts.back());
      if (parts.size() == 2) q.collection = std::string(digest::TrimSpace(parts[1]));
    }
    q.query = prefix + "." + qd.text;
  } else {
    q.query = std::move(qd.text);
    q.collection = std::string(digest::TrimSpace(qd.collection));
  }
  if (r.Remaining() > 4) {
    size_t len = 0;
    q.fields = FieldList(r.Rest(), SortFields(), len);
    if (len == 0) return Err(fmt::format("cannot parse fields [{}]", q.fields));
  }
  if (KeepsText(qd.length)) {
    q.renderer = digest::BsonStringer::Make({}, query_bytes.first(qd.length), q.collection,
                                            qd.wrapped, q.find, kRead);
  }
  q.method = std::move(qd.method);
  q.args = std::move(qd.args);
  q.tags = std::move(qd.tags);
  q.wrapped = std::move(qd.wrapped);
  q.digestTruncated = qd.truncated;
  return S::Ok();
}

S validatorOpGetMore(base::ByteView payload, bool, OpArgs& out) {
  base::ByteReader r(payload);
  int32_t zero = 0;
  std::string_view ns;
  if (!r.ReadLE32(zero) || !r.ReadCString(ns) || r.Remaining() < 12) return Eof();
  if (r.Remaining() > 12)
    return Err(fmt::format("{} extra bytes after packet end", r.Remaining() - 12));
  int32_t to_return = 0;
  OpGetMore& g = out.emplace<OpGetMore>();
  (void)r.ReadLE32(to_return);
  (void)r.ReadLE64(g.cursorID);
  g.collection = digest::DigestString(ns);
  return S::Ok();
}

S validatorOpDelete(base::ByteView payload, bool, OpArgs& out) {
  base::ByteReader r(payload);
  uint32_t zero = 0;
  std::string_view ns;
  if (!r.ReadLE32(zero)) return Eof();
  if (zero != 0) return Err(fmt::format("ZERO reserved field must be 0, but is {}", zero));
  if (!r.ReadCString(ns) || r.Remaining() < 8) return Eof();
  uint32_t flags = 0;
  (void)r.ReadLE32(flags);
  if (flags > 1) return UnknownBits(flags);
  OpDelete& d = out.emplace<OpDelete>();
  size_t len = 0;
  d.condition = FieldList(r.Rest(), SortFields(), len);
  if (len == 0) return Err(fmt::format("cannot parse document [{}]", d.condition));
  d.collection = digest::DigestString(ns);
  d.singleRow = (flags & 1) != 0;
  return S::Ok();
}

S validatorOpKillCursors(base::ByteView payload, bool, OpArgs& out) {
  base::ByteReader r(payload);
  uint32_t zero = 0;
  int32_t n = 0;
  if (!r.ReadLE32(zero)) return Eof();
  if (zero != 0) return Err(fmt::format("ZERO reserved field must be 0, but is {}", zero));
  if (!r.ReadLE32(n)) return Eof();
  if (static_cast<int64_t>(payload.size()) != 8 + 8 * int64_t{n})
    return Err(fmt::format("numberOfCursorIDs={} and {} bytes follow", n, payload.size() - 8));
  OpKillCursors& k = out.emplace<OpKillCursors>();
  k.cursorID.resize(static_cast<size_t>(n));
  for (uint64_t& id : k.cursorID) (void)r.ReadLE64(id);
  return S::Ok();
}

S validatorOpDbCommand(base::ByteView payload, bool, OpArgs& out) {
  base::ByteReader r(payload);
  std::string_view db;
  std::string_view name;
  if (!r.ReadCString(db) || !r.ReadCString(name)) return Eof();
  const base::ByteView rest = r.Rest();
  QueryDigest qd = GetQuery(rest, false);
  if (qd.length == 0) {
    return Err(
        fmt::format("invalid BSON document returned for command {}: {} len payload for args.", name,
                    rest.size()));
  }
  OpDbCommand& c = out.emplace<OpDbCommand>();
  c.database = std::string(digest::TrimSpace(db));
  c.command = digest::DigestString(name);
  c.queryDigest = std::move(qd.text);
  c.collection = std::move(qd.collection);
  c.args = std::move(qd.args);
  c.tags = std::move(qd.tags);
  c.wrapped = std::move(qd.wrapped);
  c.digestTruncated = qd.truncated;
  if (KeepsText(qd.length)) {
    c.renderer = digest::BsonStringer::Make({}, rest, c.collection, c.wrapped, false, kRead);
  }
  return S::Ok();
}

S validatorOpMsgReq(base::ByteView payload, bool, OpArgs& out) {
  constexpr uint32_t kMoreToCome = 2;
  base::ByteReader r(payload);
  uint32_t flags = 0;
  if (!r.ReadLE32(flags)) return Eof();
  const base::ByteView sections = payload.subspan(4);
  digest::Document& merged = ScratchDocument();
  size_t body = 0;
  bool plain = false;
  if (auto st = OpMsgElements(sections, merged, body, digest::Check::kFull, &plain); !st.ok())
    return Err(st.message());
  OpQuery& q = out.emplace<OpQuery>();
  for (const auto& e : merged) {
    if (e.Name() != "$db") continue;
    if (e.IsString()) q.database.assign(e.String());
    break;
  }
  if (q.database.empty()) return Err("missing $db");
  QueryDigest qd = GetQueryFromDoc(merged, false);
  if (qd.method.empty()) return Err("cannot parse query");
  q.query = std::move(qd.text);
  q.collection.assign(digest::TrimSpace(qd.collection));
  q.find = qd.method == "find";
  if (digest::Settings().keep_request_texts) {
    // The request bytes from the body document on are kept, and the renderer
    // reads the element list from them only when a text is asked for: when no
    // document sequence added elements, that is the body document; when the
    // sections are plain (the body first, every sequence document read), the
    // documents that follow it. Else (rare) the list is copied now.
    const base::ByteView kept = sections.subspan(body);
    const uint8_t* body_end = kept.data() + base::LoadLE32(kept.data());
    const bool body_only =
        merged.back().Raw().data() < body_end && merged.back().Raw().data() >= kept.data();
    const bool rereads = !body_only && plain;
    q.renderer = digest::BsonStringer::Make(
        body_only || rereads ? std::span<const digest::Element>()
                             : std::span<const digest::Element>(merged),
        kept, q.collection, qd.wrapped, q.find, kRead, rereads ? &OpMsgDocuments : nullptr);
  }
  q.method = std::move(qd.method);
  q.args = std::move(qd.args);
  q.tags = std::move(qd.tags);
  q.wrapped = std::move(qd.wrapped);
  q.digestTruncated = qd.truncated;
  q.moreToCome = (flags & kMoreToCome) != 0;
  return S::Ok();
}

// Of a reply only "code" and "errmsg" at the top level are read: the rest,
// whole cursor batches among it, is checked for its structure but not for the
// UTF-8 of every name in it.
constexpr digest::Check kReplyCheck = digest::Check::kStructure;

namespace {

// Most replies carry neither "code" nor "errmsg" at their top level, and
// without them a reply's status is the same whether the rest of it is
// well-formed or not. So a reply is first read at its top level only
// (digest::Check::kTopLevel, which accepts all that kReplyCheck accepts): when
// neither name is there, it is done with; else it is read again with
// kReplyCheck, whose verdict stands.
constexpr std::string_view kStatusNames[] = {"code", "errmsg"};

bool mayCarryStatus(const digest::Document& doc) {
  for (std::string_view name : kStatusNames) {
    if (FindElement(doc, name) != nullptr) return true;
  }
  return false;
}

// The reply document at the start of `bytes` in `doc` when it may carry a
// status and is well-formed; false otherwise. Most replies are passed over
// by their names alone, without listing their elements.
bool readReplyDocument(base::ByteView bytes, digest::Document& doc) {
  if (!digest::MayHaveTopLevelName(bytes, kStatusNames) ||
      !digest::AppendDocument(bytes, doc, digest::Check::kTopLevel) || !mayCarryStatus(doc))
    return false;
  doc.clear();
  return digest::AppendDocument(bytes, doc, kReplyCheck).ok();
}

}  // namespace

S validatorOpReply(base::ByteView payload, bool truncated, OpArgs& out) {
  constexpr uint32_t kCursorNotFound = 1;
  constexpr uint32_t kQueryFailure = 2;
  base::ByteReader r(payload);
  uint32_t flags = 0;
  uint64_t cursor = 0;
  int32_t starting_from = 0;
  int32_t number_returned = 0;
  if (!r.ReadLE32(flags) || !r.ReadLE64(cursor) || !r.ReadLE32(starting_from) ||
      !r.ReadLE32(number_returned))
    return Eof();
  if (flags >= 16) return UnknownBits(flags);
  if (starting_from < 0) return Err(fmt::format("startingFrom={} < 0", starting_from));
  if (number_returned < 0) return Err(fmt::format("numberReturned={} < 0", number_returned));
  OpReply& rep = out.emplace<OpReply>();
  if ((flags & (kCursorNotFound | kQueryFailure)) == 0) rep.cursorID = cursor;
  if ((flags & kQueryFailure) != 0) {
    digest::Document& doc = ScratchDocument();
    if (!digest::AppendDocument(r.Rest(), doc, kReplyCheck)) {
      rep.errorCode = truncated ? "UNK-Truncated" : "UNK-BsonParse";
    } else if (const auto* code = FindElement(doc, "code")) {
      rep.errorCode = CodeText(*code);
    } else {
      rep.errorCode = "NOCODE";
    }
  } else if (number_returned == 1 && !truncated) {
    digest::Document& doc = ScratchDocument();
    if (readReplyDocument(r.Rest(), doc)) {
      if (const auto* msg = FindElement(doc, "errmsg")) rep.warnCode = CodeText(*msg);
    }
  }
  return S::Ok();
}

namespace {

// Whether OP_MSG sections are one body section and nothing that OpMsgElements
// would read as another (fewer than five bytes after it), as most replies are.
bool bodyOnly(base::ByteView sections) {
  if (sections.size() < 5 || sections[0] != 0) return false;
  const uint32_t body_len = base::LoadLE32(sections.data() + 1);
  return body_len <= sections.size() - 1 && sections.size() - 1 - body_len < 5;
}

// A reply that carries no status.
S NoStatus(OpArgs& out) {
  out.emplace<OpDbCommandreply>();
  return S::Ok();
}

// What OP_MSG and OP_COMMANDREPLY replies share: a 32-bit "code" is the
// error; an "errmsg" without a code is a warning.
S ReplyStatus(const digest::Document& doc, OpArgs& out) {
  OpDbCommandreply& rep = out.emplace<OpDbCommandreply>();
  const auto* code = FindElement(doc, "code");
  if (code != nullptr && code->Type() == BSON_TYPE_INT32) rep.errorCode = CodeText(*code);
  if (code == nullptr && FindElement(doc, "errmsg") != nullptr) rep.warnings = true;
  return S::Ok();
}

}  // namespace

S validatorOpDbCommandreply(base::ByteView payload, bool, OpArgs& out) {
  digest::Document& doc = ScratchDocument();
  if (!readReplyDocument(payload, doc)) return NoStatus(out);
  return ReplyStatus(doc, out);
}

S validatorOpMsgRsp(base::ByteView payload, bool, OpArgs& out) {
  if (payload.size() < 4) return NoStatus(out);
  const base::ByteView sections = payload.subspan(4);
  if (bodyOnly(sections) && !digest::MayHaveTopLevelName(sections.subspan(1), kStatusNames))
    return NoStatus(out);
  digest::Document& merged = ScratchDocument();
  size_t body = 0;
  // As readReplyDocument, over every section: when the top-level read fails,
  // the full one fails too (it accepts no document the former refuses).
  if (!OpMsgElements(sections, merged, body, digest::Check::kTopLevel).ok() ||
      !mayCarryStatus(merged) || !OpMsgElements(sections, merged, body, kReplyCheck).ok())
    return NoStatus(out);
  return ReplyStatus(merged, out);
}

}  // namespace nb::mongo

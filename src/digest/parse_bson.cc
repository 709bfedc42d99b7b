#include "digest/parse_bson.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "base/go_quote.h"
#include "digest/command_table.h"
#include "digest/digest_id.h"
#include "digest/ext_json.h"
#include "digest/levels.h"
#include "digest/name_set.h"
#include "digest/normalize.h"
#include "digest/process_settings.h"
#include "digest/shape_cache.h"
#include "digest/text.h"
#include "log/log.h"

namespace nb::digest {
namespace {

// Names never written to a digest text. They are compared after
// normalisation, which turns "$db" (and "$add", ...) into "$?".
bool skippedName(std::string_view name) {
  switch (name.size()) {
    case 2:
      return name == "$?";
    case 3:
      return name == "$db";
    case 4:
      return name == "lsid";
    case 12:
      return name == "$clustertime";
    case 15:
      return name == "$readpreference";
    default:
      return false;
  }
}

// Remembers which unknown verbs and argument errors were logged, so each is
// logged once per process. Both sets come from captured traffic, so they stop
// growing at a fixed size (later new texts are then not logged) and keep at
// most a bounded prefix of each text.
class LoggedOnce {
 public:
  // At most this much of a text is remembered or logged.
  static constexpr size_t kMaxText = 256;
  enum Kind { kUnknownVerb, kArgError };
  bool First(Kind kind, std::string_view text) {
    std::string key(text.substr(0, kMaxText));
    std::lock_guard lock(mu_);
    auto& seen = seen_[kind];
    if (seen.contains(key) || seen.size() >= kMaxEntries) return false;
    seen.insert(std::move(key));
    return true;
  }

 private:
  static constexpr size_t kMaxEntries = 1024;
  std::mutex mu_;
  std::array<std::unordered_set<std::string>, 2> seen_;  // guarded by mu_
};

// Captured text in a log line: at most a bounded prefix, quoted when it holds
// anything but printable ASCII, so no input can forge or garble log lines.
std::string forLog(std::string_view text) {
  text = text.substr(0, LoggedOnce::kMaxText);
  const bool plain =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c < 0x7f; });
  return plain ? std::string(text) : base::Quote(text);
}

LoggedOnce& loggedOnce() {
  static LoggedOnce logged;
  return logged;
}

// The set of top-level names already written, as (offset, length) slices of
// the text being built. Open addressing over a reused vector: a generation
// number empties it, so a parse costs no allocation once it has warmed up.
// Each name's hash (NameHash) is computed once, by the caller.
class WrittenNames {
 public:
  void Reset() {
    ++gen_;
    used_ = 0;
  }
  [[nodiscard]] bool Contains(const std::string& text, std::string_view name, uint64_t hash) const {
    if (slots_.empty()) return false;
    for (size_t i = hash & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.gen != gen_) return false;
      if (s.hash == hash && SameName(std::string_view(text).substr(s.off, s.len), name)) {
        return true;
      }
    }
  }
  void Insert(size_t off, size_t len, uint64_t hash) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    place(Slot{static_cast<uint32_t>(off), static_cast<uint32_t>(len), hash, gen_});
    ++used_;
  }

 private:
  struct Slot {
    uint32_t off = 0;
    uint32_t len = 0;
    uint64_t hash = 0;
    uint64_t gen = 0;
  };
  [[nodiscard]] size_t mask() const { return slots_.size() - 1; }
  void place(const Slot& slot) {
    size_t i = slot.hash & mask();
    while (slots_[i].gen == gen_) i = (i + 1) & mask();
    slots_[i] = slot;
  }
  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(std::max<size_t>(16, old.size() * 2), Slot{});
    for (const Slot& s : old) {
      if (s.gen == gen_) place(s);
    }
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
  uint64_t gen_ = 1;
};

// Per-thread scratch space reused by every parse on the thread.
struct Scratch {
  Document top;
  std::vector<Document> nested = std::vector<Document>(kMaxBsonDepth + 2);
  std::string name;
  WrittenNames written;
  NameSet raw_names;
  Document firsts;  // the fields a parse writes, where it sorts them
  Document taken;   // a command less the element its collection was taken from
  Document keyed;   // the elements a shape key is made of
};

Scratch& threadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// The verb of a command and the element that names it: the first element of
// the document or, when that wraps the command in {$query: {...}}, the first
// of the command inside (wrappers inside wrappers unwrap one after the other).
struct Verb {
  std::string name;  // trimmed, lowered, without one leading "_"
  Element element;
  bool unwrapped = false;
};

Verb findVerb(const Element& first, Document& inner) {
  Verb v{CommandVerb(first.Name()), first};
  while ((v.name == "$query" || v.name == "query") && v.element.IsDocument()) {
    inner.clear();
    AppendChildren(v.element, inner);
    if (inner.empty()) break;
    v.element = inner[0];
    v.unwrapped = true;
    v.name = CommandVerb(v.element.Name());
  }
  return v;
}

// Whether the fields of a document are sorted by name, with each name written
// once. `desc` is the verb's (nullptr for an unknown verb; unused for a
// filter).
bool sortsFields(bool find, const MongoMethodDesc* desc, Levels levels) {
  if (find) return levels.sort >= kSortAggressive;
  if (desc == nullptr) return true;
  const bool everything =
      levels.sort == kSortEverything || (desc->ItsAfind && levels.sort == kSortAggressive);
  return everything || (levels.sort >= kSortAggressive && !desc->TroublesomeField.empty());
}

// By raw name in byte order; equal names keep their order. Short lists (the
// usual command or filter) are insertion-sorted in place, which spares the
// temporary buffer a stable sort would allocate.
void sortByName(std::span<Element> doc) {
  // (byte by byte: names mostly differ in their first bytes)
  auto less = [](const Element& a, const Element& b) {
    const std::string_view x = a.Name();
    const std::string_view y = b.Name();
    const size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; ++i) {
      if (x[i] != y[i]) return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]);
    }
    return x.size() < y.size();
  };
  if (doc.size() > 32) {
    std::stable_sort(doc.begin(), doc.end(), less);
    return;
  }
  for (size_t i = 1; i < doc.size(); ++i) {
    for (size_t j = i; j > 0 && less(doc[j], doc[j - 1]); --j) std::swap(doc[j], doc[j - 1]);
  }
}

// Session and routing fields, spelled as drivers send them. Each normalises to
// a skipped name whatever the collapsible prefixes: a prefix ends in a
// separator, and these hold one only as their first byte, where a prefix "$"
// makes them "$?", skipped too.
bool skippedAsSent(std::string_view raw) {
  switch (raw.size()) {
    case 3:
      return raw == "$db";
    case 4:
      return raw == "lsid";
    case 12:
      return raw == "$clusterTime";
    case 15:
      return raw == "$readPreference";
    default:
      return false;
  }
}

// Six bits of a name's length, first and last byte: names that differ in them
// are different names.
unsigned nameSummary(std::string_view name) {
  if (name.empty()) return 0;
  const auto first = static_cast<unsigned char>(name.front());
  const auto last = static_cast<unsigned char>(name.back());
  return (static_cast<unsigned>(name.size()) * 5 + first * 3 + last) & 63;
}

// Appends to `out` the first element of each raw name in `fields`, in their
// order, leaving out the fields the parser skips whole (skippedAsSent); returns
// whether any name it kept came again. Where fields are sorted, only the first
// element of a name counts: a later one of the same name follows it in the
// sorted list and is skipped as a name already written, or, once the text is
// full, writes nothing (and a repeated comment is taken once). A large insert
// lists the fields of every document it carries, so this spares sorting and
// normalising what would be skipped.
bool appendFirstOfEachName(std::span<const Element> fields, Document& out, NameSet& seen) {
  const size_t base = out.size();
  bool repeated = false;
  // A short list (most commands and filters) keeps a bit per summary of the
  // names kept (length, first and last byte): a name whose bit is clear is
  // new, and only one whose bit is set is compared with the names kept.
  constexpr size_t kShortList = 12;
  if (fields.size() <= kShortList) {
    uint64_t summaries = 0;
    for (const Element& e : fields) {
      const std::string_view name = e.Name();
      if (skippedAsSent(name)) continue;
      const uint64_t bit = uint64_t{1} << nameSummary(name);
      if ((summaries & bit) != 0) {
        size_t i = base;
        while (i < out.size() && !SameName(out[i].Name(), name)) ++i;
        if (i < out.size()) {
          repeated = true;
          continue;
        }
      }
      summaries |= bit;
      out.push_back(e);
    }
    return repeated;
  }
  seen.Reset();
  // The documents of a sequence mostly repeat one order of names: after a
  // repeated name, the next element is first compared with the name kept
  // after it, and looked up only when it is another.
  size_t next = 0;  // counted from `base`
  for (const Element& e : fields) {
    const std::string_view name = e.Name();
    const size_t kept = out.size() - base;
    if (next < kept && SameName(out[base + next].Name(), name)) {
      ++next;
      repeated = true;
      continue;
    }
    if (skippedAsSent(name)) continue;
    const size_t at = seen.Add(name, kept);
    if (at == kept) {
      out.push_back(e);
      next = kept + 1;
    } else {
      repeated = true;
      next = at + 1;
    }
  }
  return repeated;
}

// Writes the digest text. Once the text holds `limit_` bytes it will be cut
// there, so nothing more is written (the walk goes on for the tags).
class Writer {
 public:
  Writer(std::string& out, Scratch& scratch, size_t limit)
      : out_(out), s_(scratch), limit_(limit) {}

  [[nodiscard]] bool Full() const { return out_.size() >= limit_; }
  void Put(std::string_view s) {
    if (!Full()) out_.append(s);
  }
  // The normalised, trimmed name of an element, in the scratch name (valid
  // until the next call). The normaliser lowers letters itself. The name is
  // written after room for ", " and followed by room for ":?", so PutField
  // writes a field's text in one append.
  std::string_view Normalise(std::string_view raw) {
    raw = TrimSpace(raw);
    if (s_.name.size() < raw.size() + 4) s_.name.resize(raw.size() + 4);
    char* p = s_.name.data();
    p[0] = ',';
    p[1] = ' ';
    return {p + 2, WriteDigestString(raw, p + 2)};
  }
  // Writes ", " (but before the first field), `name` (what Normalise gave
  // last), ":" and, with `mark`, the "?" of a value not rendered. Bytes past
  // the limit are cut with the rest, so the whole is written at once.
  void PutField(std::string_view name, bool first, bool mark) {
    if (Full()) return;
    char* p = s_.name.data();
    size_t end = 2 + name.size();
    p[end++] = ':';
    if (mark) p[end++] = '?';
    const size_t start = first ? 2 : 0;
    out_.append(p + start, end - start);
  }

  // A nested document: "{" fields "}".
  void RenderDocument(const Element& doc, bool sorting, bool descent, size_t depth) {
    if (Full()) return;
    Document& elems = s_.nested[depth];
    elems.clear();
    AppendChildren(doc, elems);
    if (sorting) sortByName(elems);
    Put("{");
    bool first = true;
    for (const Element& e : elems) {
      if (Full()) return;
      const std::string_view name = Normalise(e.Name());
      if (skippedName(name)) continue;
      const bool rendered = descent && (e.IsDocument() || e.IsArray());
      PutField(name, first, !rendered);
      first = false;
      if (rendered) RenderValue(e, sorting, descent, depth + 1);
    }
    Put("}");
  }

  // A value that is rendered in full: a document, an array of documents, "?"
  // for anything else.
  void RenderValue(const Element& e, bool sorting, bool descent, size_t depth) {
    if (e.IsDocument()) {
      RenderDocument(e, sorting, descent, depth);
    } else if (e.IsArray()) {
      RenderArray(e, sorting, descent, depth);
    } else {
      Put("?");
    }
  }

  // An array: its documents separated by ", "; the first item that is not a
  // document is written "?" and ends it; an empty array is "?".
  void RenderArray(const Element& array, bool sorting, bool descent, size_t depth) {
    if (Full()) return;
    Document& items = s_.nested[depth];
    items.clear();
    AppendChildren(array, items);
    if (items.empty()) {
      Put("?");
      return;
    }
    // Items are rendered one level down, so this level's list stays intact.
    for (size_t i = 0; i < items.size(); ++i) {
      if (Full()) return;
      if (i > 0) Put(", ");
      const Element& item = items[i];
      if (!item.IsDocument()) {
        Put("?");
        return;
      }
      RenderDocument(item, sorting, descent, depth + 1);
    }
  }

 private:
  std::string& out_;
  Scratch& s_;
  size_t limit_;
};

// Every string element of a "$comment" document is a tag.
void appendSubdocumentTags(const Element& doc, Document& scratch, std::vector<Tag>& tags) {
  scratch.clear();
  AppendChildren(doc, scratch);
  for (const Element& e : scratch) {
    if (!e.IsString()) continue;
    std::string name = TagName(e.Name());
    std::string value = TagValue(e.String());
    if (!name.empty() && !value.empty()) tags.push_back(Tag{std::move(name), std::move(value)});
  }
}

std::string documentForLog(std::span<const Element> doc) {
  std::string text = "[";
  AppendElementsJson(doc, text);
  text.push_back(']');
  return text;
}

bool isNumber(const Element& e) {
  const bson_type_t t = e.Type();
  return t == BSON_TYPE_INT32 || t == BSON_TYPE_INT64 || t == BSON_TYPE_DOUBLE;
}

// The descriptor of the verb whose element is `verb` when a shape key holds
// the collection its extractor takes (and the verb's name) instead of the verb
// element whole, else nullptr: getMore, whose value is a cursor id, another in
// every request, which the parser does not read. Not for a verb with an
// argument, nor for one that may run on a whole database (the parser reads
// its value), nor for a wrapped command (the key holds the wrapper whole);
// nor where the value is a string, which the key holds whole anyway.
const MongoMethodDesc* keyTakesCollection(const Element& verb) {
  if (verb.IsString()) return nullptr;
  const MongoMethodDesc* desc = LookupMethod(CommandVerb(verb.Name()));
  const bool takes = desc != nullptr && desc->collExtractor != nullptr &&
                     desc->argsExtractor == nullptr && !desc->DatabaseLevel;
  return takes ? desc : nullptr;
}

// Empties what a parse fills.
void clearResults(ParsedCommand& r) {
  r.collection.clear();
  r.method.clear();
  r.args.clear();
  r.tags.clear();
  r.wrapped.clear();
  r.truncated = false;
}

// The parse itself, into `r`. `cacheable` is cleared when the results depend
// on more than the shape key holds: on values an extractor or a comment reads.
void parseCommand(std::span<const Element> elements, std::string& text, bool find, Levels levels,
                  size_t limit, bool& cacheable, ParsedCommand& r) {
  Scratch& scratch = threadScratch();
  text.clear();
  // Room for most digests at once, rather than growing by doubling.
  text.reserve(std::min<size_t>(limit + 1, 128));
  clearResults(r);
  bool w = false;
  std::string_view troublesome;
  Document& top = scratch.top;
  top.assign(elements.begin(), elements.end());
  size_t first_field = 0;  // index of the first element that is a field

  if (find) {
    text.append("find(");
    w = sortsFields(true, nullptr, levels);
    r.method = "find";
  } else {
    if (top.empty()) {
      clearResults(r);
      return;
    }
    Verb v = findVerb(top[0], scratch.nested[0]);
    top[0] = v.element;
    if (v.unwrapped) r.wrapped.assign(TrimSpace(top[0].Name()));
    std::string& verb = v.name;
    if (verb == "$msg") {
      clearResults(r);
      return;
    }
    const MongoMethodDesc* desc = LookupMethod(verb);
    w = sortsFields(false, desc, levels);
    if (desc != nullptr) {
      const bool taken_in_key =
          desc->collExtractor != nullptr && !v.unwrapped && keyTakesCollection(top[0]) != nullptr;
      if (desc->argsExtractor != nullptr || (desc->collExtractor != nullptr && !taken_in_key)) {
        cacheable = false;
      }
      if (desc->HasCollection && !(desc->DatabaseLevel && isNumber(top[0]))) {
        if (desc->collExtractor != nullptr) {
          r.collection = desc->collExtractor(top);
        } else if (top[0].IsString()) {
          r.collection.assign(TrimSpace(top[0].String()));
        }
        if (r.collection.empty()) {
          if (log::Enabled(log::kDebug)) {
            log::Debugf("cannot get collection {}", documentForLog(top));
          }
          {
            clearResults(r);
            return;
          }
        }
        AppendDigestString(r.collection, text);
        text.push_back('.');
      }
      if (desc->argsExtractor != nullptr) {
        base::Result<std::string> args = desc->argsExtractor(top);
        if (!args.ok()) {
          text.clear();
          if (loggedOnce().First(LoggedOnce::kArgError, args.error())) {
            log::Warnf("invalid args for command [{}] err={}", verb, forLog(args.error()));
          }
          {
            clearResults(r);
            return;
          }
        }
        r.args = std::move(args.value());
      }
      troublesome = desc->TroublesomeField;
      r.method = std::move(verb);
    } else {
      if (loggedOnce().First(LoggedOnce::kUnknownVerb, verb)) {
        log::Printf("Unknown method {}", forLog(verb));
      }
      r.method = DigestString(verb);
    }
    text.append(r.method);
    text.push_back('(');
    first_field = 1;
  }

  std::span<Element> fields(top.begin() + static_cast<std::ptrdiff_t>(first_field), top.end());
  if (w) {
    scratch.firsts.clear();
    appendFirstOfEachName(fields, scratch.firsts, scratch.raw_names);
    fields = scratch.firsts;
    sortByName(fields);
  }
  Writer out(text, scratch, limit);
  scratch.written.Reset();
  // Past the limit nothing is written, but a repeated comment must still be
  // skipped as it would have been, so its tags are not taken twice.
  bool late_comment = false;
  bool late_dollar_comment = false;
  bool first = true;
  for (const Element& e : fields) {
    // (fields as drivers send them are known skipped before normalising)
    if (skippedAsSent(e.Name())) continue;
    const std::string_view name = out.Normalise(e.Name());
    if (skippedName(name)) continue;
    const bool is_comment = name == "comment";
    const bool is_dollar_comment = name == "$comment";
    if (is_comment || is_dollar_comment) cacheable = false;
    const uint64_t name_hash = w ? NameHash(name) : 0;
    if (w) {
      if (scratch.written.Contains(text, name, name_hash)) continue;
      if (out.Full() && (is_comment || is_dollar_comment)) {
        bool& late = is_comment ? late_comment : late_dollar_comment;
        if (late) continue;
        late = true;
      }
    }
    if (!out.Full()) {
      out.PutField(name, first, false);
      if (w) scratch.written.Insert(text.size() - name.size() - 1, name.size(), name_hash);
    }
    first = false;
    bool sorting = w;
    bool descent = true;
    if (!troublesome.empty() && name == troublesome) {
      if (levels.strip >= kStripAggressive) {
        out.Put("?");
        continue;
      }
      sorting = levels.sort >= kSortPolite || w;
      descent = levels.strip == kStripNone;
    }
    if (is_dollar_comment) {
      out.Put("?");
      if (e.IsDocument()) appendSubdocumentTags(e, scratch.nested[0], r.tags);
    } else if (e.IsDocument() || e.IsArray()) {
      out.RenderValue(e, sorting, descent, 0);
    } else {
      out.Put("?");
      if (is_comment && e.IsString()) AppendCommentTags(e.String(), r.tags);
    }
  }

  if (text.size() < limit) {
    text.push_back(')');
  } else {
    text.resize(limit);
    r.truncated = true;
  }
}

// The elements a shape key is made of: the verb element, then the fields but
// those the parser skips whole. Where fields are sorted only the first element
// of each name counts (appendFirstOfEachName), so the key holds those alone:
// inserts of a few documents or of many, all of one kind, share a key. With
// `taking`, the descriptor of a verb whose collection the key holds
// (keyTakesCollection), the fields are those its extractor leaves, as the
// parser sees them, and `taken` is set to the collection it took.
std::span<const Element> keyedElements(std::span<const Element> elements, bool find, Levels levels,
                                       const MongoMethodDesc* taking, std::string& taken) {
  const size_t first_field = find ? 0 : 1;
  if (elements.size() <= first_field) return elements;
  Scratch& scratch = threadScratch();
  std::span<const Element> fields = elements.subspan(first_field);
  if (taking != nullptr) {
    Document& rest = scratch.taken;
    rest.assign(elements.begin(), elements.end());
    taken = taking->collExtractor(rest);
    fields = std::span<const Element>(rest).subspan(1);
  }
  Document& keyed = scratch.keyed;
  keyed.assign(elements.begin(), elements.begin() + static_cast<std::ptrdiff_t>(first_field));
  if (!appendFirstOfEachName(fields, keyed, scratch.raw_names)) return keyed;
  const MongoMethodDesc* desc =
      find ? nullptr : LookupMethod(findVerb(elements[0], scratch.nested[0]).name);
  if (sortsFields(find, desc, levels)) return keyed;
  // Unsorted, every field is written: the key holds them all.
  keyed.erase(keyed.begin() + static_cast<std::ptrdiff_t>(first_field), keyed.end());
  for (const Element& e : fields) {
    if (!skippedAsSent(e.Name())) keyed.push_back(e);
  }
  return keyed;
}

}  // namespace

void ParseBSON(std::span<const Element> elements, std::string& text, bool find,
               ParsedCommand& out) {
  thread_local ShapeCache cache;
  thread_local std::array<char, kMaxShapeKey> key_bytes;
  thread_local std::string taken;
  const DecodeSettings& settings = Settings();
  std::string_view key;
  uint64_t hash = 0;
  // Looked for under the key of the command's shape and, when not found there,
  // for a verb whose value changes with every request (getMore's cursor id),
  // under the key that holds its collection instead.
  const MongoMethodDesc* taking = nullptr;
  for (;;) {
    const std::span<const Element> keyed =
        keyedElements(elements, find, settings.levels, taking, taken);
    key = {key_bytes.data(),
           ShapeKey(keyed, find, settings, key_bytes, taking != nullptr ? &taken : nullptr)};
    hash = key.empty() ? 0 : ShapeKeyHash(key);
    if (const std::optional<ShapeHit> seen = key.empty() ? std::nullopt : cache.Find(key, hash)) {
      text.assign(seen->text);
      RememberDigestID(text, seen->id);
      out.collection.assign(seen->collection);
      out.method.assign(seen->method);
      out.args.clear();
      out.tags.clear();
      out.wrapped.assign(seen->wrapped);
      out.truncated = seen->truncated;
      return;
    }
    if (taking != nullptr || find || elements.empty()) break;
    taking = keyTakesCollection(elements[0]);
    if (taking == nullptr) break;
  }
  bool cacheable = !key.empty();
  parseCommand(elements, text, find, settings.levels, settings.max_digest_length, cacheable, out);
  if (cacheable && !out.method.empty()) {
    if (const std::optional<uint64_t> id = cache.Insert(key, hash, text, out))
      RememberDigestID(text, *id);
  }
}

}  // namespace nb::digest

// mongo_responder: a small MongoDB-wire server that real drivers can talk to,
// for tests that record what clients put on the wire and for load runs.
//
//   mongo_responder [--port N] [--host ADDR] [--compressors snappy,zlib]
//                   [--max-wire-version N] [--fail-collection NAME]
//
// It prints the port it listens on as the first line of standard output, then
// serves every connection on its own thread until killed. It answers the
// handshake (hello/isMaster, also as OP_QUERY on admin.$cmd), ping, buildInfo,
// endSessions, getLastError, find, getMore, killCursors, insert, update,
// delete, aggregate and count from fixed data; any other command, and any
// command on the failing collection, gets an error reply (ok: 0, code,
// errmsg). Legacy OP_QUERY finds, OP_GET_MORE and OP_KILL_CURSORS are served
// too; OP_INSERT/OP_UPDATE/OP_DELETE and OP_MSG with moreToCome get no reply,
// as the protocol says. A request that came compressed (snappy or zlib) is
// answered with the same compressor. Nothing is logged per operation.
#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <snappy-c.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpUpdate = 2001;
constexpr int32_t kOpInsert = 2002;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpGetMore = 2005;
constexpr int32_t kOpDelete = 2006;
constexpr int32_t kOpKillCursors = 2007;
constexpr int32_t kOpCompressed = 2012;
constexpr int32_t kOpMsg = 2013;

// Largest message accepted from a client, header included, and also the size advertised as
// maxMessageSizeBytes in Hello, so a driver that keeps to the advertised limit is never cut off by
// ReadMessage.
constexpr int32_t kMaxMessage = 48000000;
// Compressor ids as they appear in the OP_COMPRESSED byte; 0 means no compression and is never in
// the offered list, since ParseOptions accepts only these two names.
constexpr uint8_t kSnappy = 1;
constexpr uint8_t kZlib = 2;
constexpr int kResultDocs = 3;  // what a query finds unless it asks for fewer or more
// Cap for any limit or batchSize a client asks for, so a query asking for a million documents gets
// 10000.
constexpr int kMaxResultDocs = 10000;
constexpr int kDefaultBatch = 101;  // a server's first batch when none is asked for
// Flag bits of the OP_MSG flag word: with moreToCome the client expects no reply; with
// checksumPresent the message ends in four checksum bytes.
constexpr uint32_t kMoreToCome = 2;
constexpr uint32_t kChecksumPresent = 1;
constexpr int32_t kCursorNotFoundFlag = 1;
constexpr int32_t kQueryFailureFlag = 2;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::vector<std::string> compressors;  // offered, in this order
  // Sent as maxWireVersion in the handshake reply.
  int max_wire_version = 9;
  std::string fail_collection;
};
Options options;

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "mongo_responder: %s\nusage: mongo_responder [--port N] [--host ADDR] "
               "[--compressors snappy,zlib] [--max-wire-version N] [--fail-collection NAME]\n",
               why);
  std::exit(2);
}

// Maps a compressor name to its wire id; 0 for anything else, which ParseOptions treats as a usage
// error.
uint8_t CompressorId(std::string_view name) {
  if (name == "snappy") return kSnappy;
  if (name == "zlib") return kZlib;
  return 0;
}

// True only for a compressor named in --compressors; with no list nothing is offered and every
// reply goes out uncompressed.
bool Offered(uint8_t compressor) {
  return std::any_of(options.compressors.begin(), options.compressors.end(),
                     [&](const std::string& name) { return CompressorId(name) == compressor; });
}

// ---- little-endian reading and writing ----

int32_t Le32(const uint8_t* p) {
  // Assembles the value byte by byte, so it reads unaligned buffer positions and gives the same
  // result on any host byte order.
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 |
                              static_cast<uint32_t>(p[3]) << 24);
}
int64_t Le64(const uint8_t* p) {
  // The low word is widened through uint32_t so its sign bit does not spread into the high word;
  // bytes 01 00 00 00 FF FF FF FF give 0xFFFFFFFF00000001.
  return static_cast<int64_t>(static_cast<uint32_t>(Le32(p)) |
                              static_cast<uint64_t>(static_cast<uint32_t>(Le32(p + 4))) << 32);
}
void Put32(std::vector<uint8_t>& out, int32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}
void Put64(std::vector<uint8_t>& out, int64_t v) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}
void Set32(uint8_t* p, int32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}
// Appends the raw bytes of a built document; doc->len includes its own length prefix and trailing
// NUL.
void PutDoc(std::vector<uint8_t>& out, const bson_t* doc) {
  const uint8_t* d = bson_get_data(doc);
  out.insert(out.end(), d, d + doc->len);
}

// Reads a C string at `pos`; false when there is no NUL before `end`.
bool CString(std::span<const uint8_t> b, size_t& pos, std::string_view& s) {
  // The string excludes the NUL and pos ends just past it, e.g. "db.c" followed by a NUL at 4
  // gives "db.c" and pos 9.
  const auto* nul = static_cast<const uint8_t*>(std::memchr(b.data() + pos, 0, b.size() - pos));
  if (nul == nullptr) return false;
  s = std::string_view(reinterpret_cast<const char*>(b.data() + pos),
                       static_cast<size_t>(nul - (b.data() + pos)));
  pos += s.size() + 1;
  return true;
}

// The BSON document at `pos` (its length checked against the bytes there).
bool DocumentAt(std::span<const uint8_t> b, size_t pos, bson_t* doc, size_t& len) {
  // Five bytes is the smallest BSON document, a length and a terminating NUL; a declared length
  // larger than what remains fails instead of reading past the buffer.
  if (b.size() < pos + 5) return false;
  const int32_t n = Le32(b.data() + pos);
  if (n < 5 || static_cast<size_t>(n) > b.size() - pos) return false;
  len = static_cast<size_t>(n);
  // The bson_t points into b without copying, so it is valid only while the buffer it reads is
  // unchanged.
  return bson_init_static(doc, b.data() + pos, len);
}

// The key of array item `i`.
struct ArrayKey {
  // key may point into buf, so it is used only while the ArrayKey lives, as a temporary within one
  // statement or as a named local.
  explicit ArrayKey(uint32_t i) { bson_uint32_to_string(i, &key, buf, sizeof buf); }
  const char* key = nullptr;
  char buf[16];
};

// ---- reading commands ----

std::string Lower(std::string_view s) {
  // Command names are matched in lower case, so "isMaster" and "ismaster" take the same branch.
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<int64_t> Number(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
      // A double is truncated toward zero, e.g. 2.9 becomes 2; strings, nulls and other types
      // count as absent.
      return bson_iter_as_int64(&it);
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> NumberField(const bson_t* doc, const char* dotted) {
  bson_iter_t it;
  // dotted walks into subdocuments, as with "cursor.batchSize" for aggregate.
  if (!bson_iter_init(&it, doc) || !bson_iter_find_descendant(&it, dotted, &it))
    return std::nullopt;
  return Number(it);
}

std::string StringField(const bson_t* doc, const char* key) {
  bson_iter_t it;
  // Missing or non-string values yield an empty string, which never matches a non-empty
  // --fail-collection.
  if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return {};
  return bson_iter_utf8(&it, nullptr);
}

bool BoolField(const bson_t* doc, const char* key) {
  bson_iter_t it;
  // False when the key is missing; otherwise libbson's truthiness of the value decides.
  return bson_iter_init_find(&it, doc, key) && bson_iter_as_bool(&it);
}

int ArrayLength(const bson_t* doc, const char* key) {
  bson_iter_t it;
  bson_iter_t child;
  if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_ARRAY(&it) ||
      !bson_iter_recurse(&it, &child))
    return 0;
  int n = 0;
  while (bson_iter_next(&child)) ++n;
  return n;
}

// ---- open cursors, shared by all connections (a pooled driver may send the
// getMore of a cursor on another connection than the find) ----

class Cursors {
 public:
  // Registers a cursor holding `remaining` undelivered documents under a fresh id; ids only grow,
  // so a killed or exhausted id is not handed out again.
  int64_t Open(int remaining) {
    std::lock_guard lock(mu_);
    // Once the table holds kMaxOpen entries every open cursor is dropped at once, so later
    // getMores on them get CursorNotFound.
    if (left_.size() >= kMaxOpen) left_.clear();  // abandoned by earlier load runs
    const int64_t id = next_++;
    left_[id] = remaining;
    return id;
  }
  // Takes up to `batch` documents; nullopt for an unknown cursor. `open` says
  // whether the cursor still has documents afterwards.
  std::optional<int> Take(int64_t id, int batch, bool& open) {
    std::lock_guard lock(mu_);
    auto it = left_.find(id);
    if (it == left_.end()) return std::nullopt;
    // For example, 3 left and a batch of 2 returns 2 with 1 left and open true; the next Take
    // returns 1 and erases the entry, so a third yields nullopt.
    const int n = std::min(it->second, batch);
    it->second -= n;
    open = it->second > 0;
    if (!open) left_.erase(it);
    return n;
  }
  // True only if the id was open; Command uses this to list just the ids actually killed.
  bool Kill(int64_t id) {
    std::lock_guard lock(mu_);
    return left_.erase(id) > 0;
  }

 private:
  static constexpr size_t kMaxOpen = 100000;
  std::mutex mu_;
  std::unordered_map<int64_t, int> left_;
  int64_t next_ = 0x1000001;  // ids the wire shows as clearly non-zero
};
Cursors cursors;

// A batch of `n` small documents under `key`.
void AppendDocs(bson_t* parent, const char* key, int n) {
  // Documents are numbered from 0 in every batch, so a getMore batch repeats the _id values of the
  // first batch.
  bson_t arr;
  bson_append_array_begin(parent, key, -1, &arr);
  for (int i = 0; i < n; ++i) {
    bson_t d;
    bson_append_document_begin(&arr, ArrayKey(static_cast<uint32_t>(i)).key, -1, &d);
    BSON_APPEND_INT32(&d, "_id", i);
    BSON_APPEND_INT32(&d, "x", i);
    BSON_APPEND_UTF8(&d, "s", "doc");
    bson_append_document_end(&arr, &d);
  }
  bson_append_array_end(parent, &arr);
}

void Fail(bson_t* reply, int32_t code, const char* code_name, const std::string& msg) {
  BSON_APPEND_DOUBLE(reply, "ok", 0);
  BSON_APPEND_UTF8(reply, "errmsg", msg.c_str());
  BSON_APPEND_INT32(reply, "code", code);
  BSON_APPEND_UTF8(reply, "codeName", code_name);
}

void Ok(bson_t* reply) { BSON_APPEND_DOUBLE(reply, "ok", 1); }

// The first batch of a query finding `total` documents: a cursor stays open
// when they do not fit in one batch.
void CursorReply(bson_t* reply, const std::string& ns, int total, int batch, bool single) {
  // For example, total 5 and batch 2 send 2 documents and open a cursor with 3 left; total 3 and
  // batch 101 send all 3 with id 0, which marks the cursor exhausted.
  const int n = std::min(total, batch);
  // With singleBatch no cursor is opened even when documents remain; they are simply not sent.
  const int64_t id = total > n && !single ? cursors.Open(total - n) : 0;
  bson_t c;
  BSON_APPEND_DOCUMENT_BEGIN(reply, "cursor", &c);
  AppendDocs(&c, "firstBatch", n);
  BSON_APPEND_INT64(&c, "id", id);
  BSON_APPEND_UTF8(&c, "ns", ns.c_str());
  bson_append_document_end(reply, &c);
  Ok(reply);
}

int ResultSize(std::optional<int64_t> limit) {
  // A missing or zero limit means the default 3; a negative limit counts by its absolute value, so
  // -5 gives 5, and anything above the cap gives 10000.
  if (!limit || *limit == 0) return kResultDocs;
  return static_cast<int>(std::min<int64_t>(std::llabs(*limit), kMaxResultDocs));
}
int BatchSize(std::optional<int64_t> batch) {
  // A missing, zero or negative batchSize gives 101; larger values are capped at 10000.
  return batch && *batch > 0 ? static_cast<int>(std::min<int64_t>(*batch, kMaxResultDocs))
                             : kDefaultBatch;
}

void Hello(const bson_t* cmd, bson_t* reply, int32_t connection_id) {
  BSON_APPEND_BOOL(reply, "ismaster", true);
  BSON_APPEND_BOOL(reply, "helloOk", true);
  BSON_APPEND_INT32(reply, "maxBsonObjectSize", 16 * 1024 * 1024);
  BSON_APPEND_INT32(reply, "maxMessageSizeBytes", kMaxMessage);
  BSON_APPEND_INT32(reply, "maxWriteBatchSize", 100000);
  BSON_APPEND_DATE_TIME(reply, "localTime", static_cast<int64_t>(time(nullptr)) * 1000);
  BSON_APPEND_INT32(reply, "logicalSessionTimeoutMinutes", 30);
  BSON_APPEND_INT32(reply, "connectionId", connection_id);
  BSON_APPEND_INT32(reply, "minWireVersion", 0);
  BSON_APPEND_INT32(reply, "maxWireVersion", options.max_wire_version);
  BSON_APPEND_BOOL(reply, "readOnly", false);
  // The compressors both sides know, in the client's order of preference.
  bson_iter_t it;
  bson_iter_t names;
  // The compression field appears only when the client sent one; it then lists, in the client's
  // order, each name also given in --compressors, and may be empty.
  if (bson_iter_init_find(&it, cmd, "compression") && BSON_ITER_HOLDS_ARRAY(&it) &&
      bson_iter_recurse(&it, &names)) {
    bson_t arr;
    BSON_APPEND_ARRAY_BEGIN(reply, "compression", &arr);
    uint32_t i = 0;
    while (bson_iter_next(&names)) {
      // Non-string entries are skipped; i counts only appended names so the array keys stay 0, 1,
      // 2 without gaps.
      if (!BSON_ITER_HOLDS_UTF8(&names)) continue;
      const char* name = bson_iter_utf8(&names, nullptr);
      if (std::find(options.compressors.begin(), options.compressors.end(), name) ==
          options.compressors.end())
        continue;
      bson_append_utf8(&arr, ArrayKey(i++).key, -1, name, -1);
    }
    bson_append_array_end(reply, &arr);
  }
  Ok(reply);
}

// Answers one command. `db` is its database, `sequence_docs` the documents of
// OP_MSG document sequences (they carry an insert's documents and the like).
void Command(const bson_t* cmd, const std::string& db, int sequence_docs, int32_t connection_id,
             bson_t* reply) {
  bson_iter_t first;
  // The first key of a command document is its name, so a document with no keys cannot name one.
  if (!bson_iter_init(&first, cmd) || !bson_iter_next(&first)) {
    Fail(reply, 59, "CommandNotFound", "no command in an empty document");
    return;
  }
  const std::string name = bson_iter_key(&first);
  const std::string verb = Lower(name);
  // For most commands the first value is the collection name; for getMore it is the cursor id, so
  // coll stays empty and the failing-collection check reads the collection field instead.
  const std::string coll =
      BSON_ITER_HOLDS_UTF8(&first) ? bson_iter_utf8(&first, nullptr) : std::string();
  const std::string ns = db + "." + coll;
  if (!options.fail_collection.empty() &&
      (coll == options.fail_collection ||
       (verb == "getmore" && StringField(cmd, "collection") == options.fail_collection))) {
    Fail(reply, 96, "OperationFailed", "failing collection " + options.fail_collection);
    return;
  }
  if (verb == "hello" || verb == "ismaster") {
    Hello(cmd, reply, connection_id);
  } else if (verb == "ping" || verb == "endsessions") {
    Ok(reply);
  } else if (verb == "buildinfo") {
    BSON_APPEND_UTF8(reply, "version", "4.0.0");
    bson_t arr;
    BSON_APPEND_ARRAY_BEGIN(reply, "versionArray", &arr);
    uint32_t i = 0;
    for (int32_t v : {4, 0, 0, 0}) {
      const ArrayKey k(i++);
      BSON_APPEND_INT32(&arr, k.key, v);
    }
    bson_append_array_end(reply, &arr);
    BSON_APPEND_INT32(reply, "maxBsonObjectSize", 16 * 1024 * 1024);
    Ok(reply);
  } else if (verb == "getlasterror") {
    BSON_APPEND_INT32(reply, "n", 0);
    BSON_APPEND_NULL(reply, "err");
    BSON_APPEND_INT32(reply, "connectionId", connection_id);
    Ok(reply);
  } else if (verb == "find") {
    // find honours limit, batchSize and singleBatch; aggregate always yields 3 documents and only
    // its cursor.batchSize matters.
    CursorReply(reply, ns, ResultSize(NumberField(cmd, "limit")),
                BatchSize(NumberField(cmd, "batchSize")), BoolField(cmd, "singleBatch"));
  } else if (verb == "aggregate") {
    CursorReply(reply, ns, kResultDocs, BatchSize(NumberField(cmd, "cursor.batchSize")), false);
  } else if (verb == "getmore") {
    // A non-numeric id yields nullopt, and both that and an unknown id are answered with code 43.
    const std::optional<int64_t> id = Number(first);
    bool open = false;
    const std::optional<int> n =
        id ? cursors.Take(*id, BatchSize(NumberField(cmd, "batchSize")), open) : std::nullopt;
    if (!n) {
      Fail(reply, 43, "CursorNotFound",
           "cursor id " + std::to_string(id.value_or(0)) + " not found");
      return;
    }
    bson_t c;
    BSON_APPEND_DOCUMENT_BEGIN(reply, "cursor", &c);
    AppendDocs(&c, "nextBatch", *n);
    // Id 0 once Take has emptied the cursor, so the client stops sending getMore.
    BSON_APPEND_INT64(&c, "id", open ? *id : 0);
    // The namespace is rebuilt from the collection field since coll holds nothing for getMore.
    BSON_APPEND_UTF8(&c, "ns", (db + "." + StringField(cmd, "collection")).c_str());
    bson_append_document_end(reply, &c);
    Ok(reply);
  } else if (verb == "killcursors") {
    bson_t killed;
    BSON_APPEND_ARRAY_BEGIN(reply, "cursorsKilled", &killed);
    bson_iter_t it;
    bson_iter_t ids;
    uint32_t i = 0;
    if (bson_iter_init_find(&it, cmd, "cursors") && BSON_ITER_HOLDS_ARRAY(&it) &&
        bson_iter_recurse(&it, &ids)) {
      while (bson_iter_next(&ids)) {
        const std::optional<int64_t> id = Number(ids);
        // Non-numeric ids and ids that are not open are left out of cursorsKilled.
        if (!id || !cursors.Kill(*id)) continue;
        const ArrayKey k(i++);
        BSON_APPEND_INT64(&killed, k.key, *id);
      }
    }
    bson_append_array_end(reply, &killed);
    Ok(reply);
  } else if (verb == "insert" || verb == "update" || verb == "delete") {
    const char* list = verb == "insert" ? "documents" : verb == "update" ? "updates" : "deletes";
    // Documents may arrive inline in the array field, in OP_MSG document sequences, or both; the
    // two are summed, so two inline updates give n 2 and nModified 2. Nothing is stored.
    const int n = ArrayLength(cmd, list) + sequence_docs;
    BSON_APPEND_INT32(reply, "n", n);
    if (verb == "update") BSON_APPEND_INT32(reply, "nModified", n);
    Ok(reply);
  } else if (verb == "count") {
    BSON_APPEND_INT32(reply, "n", kResultDocs);
    Ok(reply);
  } else {
    Fail(reply, 59, "CommandNotFound", "no such command: '" + name + "'");
  }
}

// ---- one connection ----

class Connection {
 public:
  // The zlib streams live as long as the connection: set up per message, their
  // quarter megabyte of state would go back and forth to the allocator (and
  // the kernel) on every exchange.
  Connection(int fd, int32_t id) : fd_(fd), id_(id) {
    // If either stream fails to initialise, zlib_ok_ stays false and any zlib message then ends
    // the connection in ReadMessage or Send.
    zlib_ok_ =
        deflateInit(&deflate_, Z_DEFAULT_COMPRESSION) == Z_OK && inflateInit(&inflate_) == Z_OK;
  }
  // Destroying the Connection closes the socket, so it happens when Serve returns.
  ~Connection() {
    deflateEnd(&deflate_);
    inflateEnd(&inflate_);
    close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Messages are handled one at a time in arrival order; the loop ends at end of stream, on a
  // malformed or oversized message, or when Handle or a send fails.
  void Serve() {
    while (ReadMessage()) {
      if (!Handle()) return;
    }
  }

 private:
  // Fills the input until `n` bytes are buffered; false at end of stream.
  bool Fill(size_t n) {
    if (end_ - start_ >= n) return true;
    // Unread bytes are moved to the front before reading more, so in_ only grows when one message
    // is bigger than the buffer.
    if (start_ > 0) {
      std::memmove(in_.data(), in_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // Growth at least doubles, e.g. a 100000-byte message in the 64 KiB buffer grows it to 131072.
    if (in_.size() < n) in_.resize(std::max(n, in_.size() * 2));
    while (end_ < n) {
      // Each recv asks for as much as fits, not just n bytes, so pipelined messages that follow
      // land in the buffer too.
      const ssize_t got = recv(fd_, in_.data() + end_, in_.size() - end_, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      end_ += static_cast<size_t>(got);
    }
    return true;
  }

  // Reads one message into op_, request_id_, body_ (decompressed), compressor_.
  bool ReadMessage() {
    if (!Fill(16)) return false;
    const uint8_t* h = in_.data() + start_;
    const int32_t len = Le32(h);
    // The length covers the 16-byte header itself, so anything below 16 is malformed.
    if (len < 16 || len > kMaxMessage) return false;
    request_id_ = static_cast<uint32_t>(Le32(h + 4));
    op_ = Le32(h + 12);
    if (!Fill(static_cast<size_t>(len))) return false;
    const uint8_t* p = in_.data() + start_ + 16;
    const size_t n = static_cast<size_t>(len) - 16;
    start_ += static_cast<size_t>(len);
    compressor_ = 0;
    if (op_ != kOpCompressed) {
      body_.assign(p, p + n);
      return true;
    }
    // An OP_COMPRESSED body starts with the original opcode, the uncompressed size and the
    // one-byte compressor id, nine bytes before the compressed data.
    if (n < 9) return false;
    // op_ is replaced by the wrapped opcode, so Handle sees the real request type.
    op_ = Le32(p);
    const int32_t size = Le32(p + 4);
    compressor_ = p[8];
    if (size < 0 || size > kMaxMessage) return false;
    body_.resize(static_cast<size_t>(size));
    const char* src = reinterpret_cast<const char*>(p + 9);
    if (compressor_ == kSnappy) {
      size_t out = 0;
      // The size recorded in the snappy data must agree with the declared size before anything is
      // written into body_.
      if (snappy_uncompressed_length(src, n - 9, &out) != SNAPPY_OK ||
          out != static_cast<size_t>(size))
        return false;
      return snappy_uncompress(src, n - 9, reinterpret_cast<char*>(body_.data()), &out) ==
                 SNAPPY_OK &&
             out == static_cast<size_t>(size);
    }
    if (compressor_ == kZlib) {
      if (!zlib_ok_ || inflateReset(&inflate_) != Z_OK) return false;
      inflate_.next_in = const_cast<uint8_t*>(p + 9);
      inflate_.avail_in = static_cast<uInt>(n - 9);
      inflate_.next_out = body_.data();
      inflate_.avail_out = static_cast<uInt>(size);
      // Success needs the stream to end exactly when body_ is full; a shorter or longer payload
      // ends the connection.
      return inflate(&inflate_, Z_FINISH) == Z_STREAM_END && inflate_.avail_out == 0;
    }
    // Compressor id 0 carries the bytes unchanged and must still match the declared size; any
    // other id ends the connection.
    return compressor_ == 0 &&
           (body_.assign(p + 9, p + n), body_.size() == static_cast<size_t>(size));
  }

  // Answers the message read; false ends the connection (a protocol error).
  bool Handle() {
    const std::span<const uint8_t> b(body_);
    switch (op_) {
      case kOpMsg:
        return HandleMsg(b);
      case kOpQuery:
        return HandleQuery(b);
      case kOpGetMore:
        return HandleGetMore(b);
      case kOpKillCursors:
        // The OP_KILL_CURSORS body is a reserved int32, a count and then that many 64-bit ids; ids
        // are read only while both the count and the bytes last.
        if (b.size() >= 8) {
          const int32_t n = Le32(b.data() + 4);
          for (int32_t i = 0; i < n && 8 + 8 * static_cast<size_t>(i) + 8 <= b.size(); ++i)
            cursors.Kill(Le64(b.data() + 8 + 8 * static_cast<size_t>(i)));
        }
        return true;
      case kOpInsert:
      case kOpUpdate:
      case kOpDelete:
        return true;  // legacy writes are never answered
      default:
        return false;
    }
  }

  bool HandleMsg(std::span<const uint8_t> b) {
    if (b.size() < 5) return false;
    // The body starts with a 32-bit flag word, followed by sections up to the end or up to the
    // checksum.
    const uint32_t flags = static_cast<uint32_t>(Le32(b.data()));
    size_t end = b.size();
    if ((flags & kChecksumPresent) != 0) {
      if (end < 9) return false;
      // The last four bytes hold the checksum and are left out of the sections walked below.
      end -= 4;
    }
    const std::span<const uint8_t> sections = b.first(end);
    bson_t body;
    bool have_body = false;
    int sequence_docs = 0;
    for (size_t pos = 4; pos < end;) {
      const uint8_t kind = sections[pos++];
      // Kind 0 is the command body; if more than one appears, the last one is used.
      if (kind == 0) {
        size_t len = 0;
        if (!DocumentAt(sections, pos, &body, len)) return false;
        have_body = true;
        pos += len;
      } else if (kind == 1) {
        if (pos + 4 > end) return false;
        const int32_t size = Le32(sections.data() + pos);
        if (size < 4 || static_cast<size_t>(size) > end - pos) return false;
        const std::span<const uint8_t> seq = sections.subspan(pos, static_cast<size_t>(size));
        size_t at = 4;
        std::string_view ident;
        if (!CString(seq, at, ident)) return false;
        while (at < seq.size()) {
          bson_t doc;
          size_t len = 0;
          if (!DocumentAt(seq, at, &doc, len)) return false;
          ++sequence_docs;
          at += len;
        }
        pos += static_cast<size_t>(size);
      } else {
        return false;
      }
    }
    if (!have_body) return false;
    bson_t reply = BSON_INITIALIZER;
    // The database comes from the $db field of the body; without it db is empty.
    Command(&body, StringField(&body, "$db"), sequence_docs, id_, &reply);
    bool ok = true;
    // With moreToCome the command is still run, so cursor use and the like still happen, but
    // nothing is sent.
    if ((flags & kMoreToCome) == 0) {
      std::vector<uint8_t>& out = Start();
      // Reply flag word 0 and a single kind-0 section holding the reply document.
      Put32(out, 0);
      out.push_back(0);
      PutDoc(out, &reply);
      ok = Send(kOpMsg);
    }
    bson_destroy(&reply);
    return ok;
  }

  bool HandleQuery(std::span<const uint8_t> b) {
    size_t pos = 4;
    std::string_view ns;
    // The OP_QUERY body is flags, a namespace C string, numberToSkip and numberToReturn, then the
    // query document; skip is stepped over.
    if (b.size() < 4 || !CString(b, pos, ns) || pos + 8 > b.size()) return false;
    const int32_t to_return = Le32(b.data() + pos + 4);
    pos += 8;
    bson_t query;
    size_t len = 0;
    if (!DocumentAt(b, pos, &query, len)) return false;
    // "admin.$cmd" splits into db "admin" and coll "$cmd"; a namespace without a dot leaves coll
    // empty.
    const std::string db(ns.substr(0, ns.find('.')));
    const std::string_view coll = ns.substr(std::min(ns.size(), db.size() + 1));
    bson_t reply = BSON_INITIALIZER;
    int32_t flags = 0;
    int64_t cursor = 0;
    // Command and error replies hold one document; count changes only for a legacy find.
    int count = 1;
    if (coll == "$cmd") {
      // A command, maybe wrapped with read preferences.
      bson_iter_t it;
      bson_t inner;
      const bson_t* cmd = &query;
      uint32_t inner_len = 0;
      const uint8_t* inner_data = nullptr;
      // Only the first key is checked; if it is $query or query holding a document, that inner
      // document is the command.
      if (bson_iter_init(&it, &query) && bson_iter_next(&it) && BSON_ITER_HOLDS_DOCUMENT(&it) &&
          (std::strcmp(bson_iter_key(&it), "$query") == 0 ||
           std::strcmp(bson_iter_key(&it), "query") == 0)) {
        bson_iter_document(&it, &inner_len, &inner_data);
        if (bson_init_static(&inner, inner_data, inner_len)) cmd = &inner;
      }
      Command(cmd, db, 0, id_, &reply);
    } else if (!options.fail_collection.empty() && coll == options.fail_collection) {
      flags = kQueryFailureFlag;
      BSON_APPEND_UTF8(&reply, "$err", ("failing collection " + options.fail_collection).c_str());
      BSON_APPEND_INT32(&reply, "code", 96);
    } else {
      // A legacy find: numberToReturn is the batch, negative for a single one.
      const int batch = to_return == 0 ? kDefaultBatch : std::abs(to_return);
      count = std::min(kResultDocs, batch);
      // A cursor stays open only for positive numberToReturn; e.g. 2 sends 2 documents and leaves
      // 1 on a cursor, while -2 sends 2 and opens none.
      if (kResultDocs > count && to_return > 0) cursor = cursors.Open(kResultDocs - count);
    }
    std::vector<uint8_t>& out = Start();
    // OP_REPLY body: responseFlags, cursorID, startingFrom, numberReturned, then the documents.
    Put32(out, flags);
    Put64(out, cursor);
    Put32(out, 0);
    Put32(out, count);
    if (coll == "$cmd" || flags != 0) {
      PutDoc(out, &reply);
    } else {
      AppendLegacyDocs(out, count);
    }
    bson_destroy(&reply);
    return Send(kOpReply);
  }

  bool HandleGetMore(std::span<const uint8_t> b) {
    size_t pos = 4;
    std::string_view ns;
    // The OP_GET_MORE body is a reserved int32, the namespace, numberToReturn and the 64-bit
    // cursor id.
    if (b.size() < 4 || !CString(b, pos, ns) || pos + 12 > b.size()) return false;
    const int32_t to_return = Le32(b.data() + pos);
    const int64_t id = Le64(b.data() + pos + 4);
    bool open = false;
    const std::optional<int> n = cursors.Take(id, to_return > 0 ? to_return : kDefaultBatch, open);
    std::vector<uint8_t>& out = Start();
    // An unknown id gets the CursorNotFound flag with cursor 0 and no documents rather than an
    // error document.
    Put32(out, n ? 0 : kCursorNotFoundFlag);
    Put64(out, n && open ? id : 0);
    Put32(out, 0);
    Put32(out, n.value_or(0));
    AppendLegacyDocs(out, n.value_or(0));
    return Send(kOpReply);
  }

  // Same documents as AppendDocs, written back to back as OP_REPLY expects instead of inside an
  // array.
  static void AppendLegacyDocs(std::vector<uint8_t>& out, int n) {
    for (int i = 0; i < n; ++i) {
      bson_t d = BSON_INITIALIZER;
      BSON_APPEND_INT32(&d, "_id", i);
      BSON_APPEND_INT32(&d, "x", i);
      BSON_APPEND_UTF8(&d, "s", "doc");
      PutDoc(out, &d);
      bson_destroy(&d);
    }
  }

  // The reply body is built after the 16 header bytes left free here.
  std::vector<uint8_t>& Start() {
    // Reuses out_'s storage across replies; the caller appends the body and Send fills the 16
    // header bytes.
    out_.assign(16, 0);
    return out_;
  }

  // Fills in the header (compressing the body the way the request came, when
  // that compressor is one this server offers) and writes the reply.
  bool Send(int32_t op) {
    // The reply mirrors the request's compressor only if that compressor was offered; a zlib
    // request to a snappy-only server is answered uncompressed.
    if (Offered(compressor_)) {
      const size_t n = out_.size() - 16;
      const char* src = reinterpret_cast<const char*>(out_.data() + 16);
      // 25 bytes: the 16-byte header plus the original opcode, the uncompressed size and the
      // compressor id.
      packed_.assign(25, 0);
      if (compressor_ == kZlib && (!zlib_ok_ || deflateReset(&deflate_) != Z_OK)) return false;
      // room starts at the worst-case compressed size and is then cut to the bytes actually
      // produced.
      size_t room = compressor_ == kSnappy ? snappy_max_compressed_length(n)
                                           : static_cast<size_t>(deflateBound(&deflate_, n));
      packed_.resize(25 + room);
      bool ok = false;
      if (compressor_ == kSnappy) {
        ok = snappy_compress(src, n, reinterpret_cast<char*>(packed_.data() + 25), &room) ==
             SNAPPY_OK;
      } else {
        deflate_.next_in = out_.data() + 16;
        deflate_.avail_in = static_cast<uInt>(n);
        deflate_.next_out = packed_.data() + 25;
        deflate_.avail_out = static_cast<uInt>(room);
        ok = deflate(&deflate_, Z_FINISH) == Z_STREAM_END;
        room -= deflate_.avail_out;
      }
      if (!ok) return false;
      packed_.resize(25 + room);
      Set32(packed_.data() + 16, op);
      Set32(packed_.data() + 20, static_cast<int32_t>(n));
      packed_[24] = compressor_;
      out_.swap(packed_);
      op = kOpCompressed;
    }
    Set32(out_.data(), static_cast<int32_t>(out_.size()));
    // requestID counts per connection from 1; responseTo echoes the request's id so the client can
    // match the reply.
    Set32(out_.data() + 4, next_id_++);
    Set32(out_.data() + 8, static_cast<int32_t>(request_id_));
    Set32(out_.data() + 12, op);
    for (size_t sent = 0; sent < out_.size();) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; the
      // loop covers short writes.
      const ssize_t w = send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      sent += static_cast<size_t>(w);
    }
    return true;
  }

  int fd_;
  int32_t id_;
  std::vector<uint8_t> in_ = std::vector<uint8_t>(64 * 1024);
  size_t start_ = 0;
  size_t end_ = 0;
  int32_t op_ = 0;
  uint32_t request_id_ = 0;
  // Compressor of the last request, 0 when it came uncompressed; Send answers with it.
  uint8_t compressor_ = 0;
  std::vector<uint8_t> body_;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> packed_;
  int32_t next_id_ = 1;
  z_stream deflate_{};
  z_stream inflate_{};
  bool zlib_ok_ = false;
};

// Every option takes a value; a trailing option without one is a usage error.
void ParseOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) Usage("missing value");
    const char* v = argv[++i];
    if (a == "--port") {
      options.port = std::atoi(v);
    } else if (a == "--host") {
      options.host = v;
    } else if (a == "--max-wire-version") {
      options.max_wire_version = std::atoi(v);
    } else if (a == "--fail-collection") {
      options.fail_collection = v;
    } else if (a == "--compressors") {
      std::string_view list = v;
      // Empty names are skipped, so "snappy,,zlib" gives both; the order given is kept.
      while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        if (!name.empty()) {
          if (CompressorId(name) == 0) Usage("compressors are snappy and zlib");
          options.compressors.emplace_back(name);
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    } else {
      Usage("unknown option");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ParseOptions(argc, argv);
  const int lfd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options.port));
  if (inet_pton(AF_INET, options.host.c_str(), &addr.sin_addr) != 1) Usage("bad --host");
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 512) != 0) {
    std::perror("mongo_responder: listen");
    return 1;
  }
  socklen_t alen = sizeof addr;
  // With --port 0 the kernel picks the port; getsockname reads it back for the report.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen);
  std::printf("%d\n", ntohs(addr.sin_port));
  // Flushed at once since standard output may be a pipe that a test reads before connecting.
  std::fflush(stdout);
  std::atomic<int32_t> connection_ids{1};
  for (;;) {
    const int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // When out of descriptors, waits 10 ms and tries again instead of exiting.
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      std::perror("mongo_responder: accept");
      return 1;
    }
    // Disables Nagle's algorithm so small replies go out at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Each connection gets its own detached thread and a distinct id from 1 upward, reported as
    // connectionId; the Connection lives in that thread until Serve returns.
    std::thread([fd, id = connection_ids.fetch_add(1)] { Connection(fd, id).Serve(); }).detach();
  }
}

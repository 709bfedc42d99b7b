// Decoding cost per MongoDB exchange: framing alone, a whole request/reply
// through the connection state machine (digest, id, event), and the two
// decompressors. Reports only; nothing here fails on timing.
#include <benchmark/benchmark.h>
#include <bson/bson.h>
#include <snappy.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "mongo/bson_read.h"
#include "mongo/connection_state.h"
#include "mongo/framing.h"
#include "mongo/inflate_reader.h"
#include "mongo/snappy.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Parses the JSON with libbson and copies the document's len bytes out before destroying the
// bson_t, so the returned vector owns its bytes.
Bytes Doc(const char* json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &err);
  Bytes out(bson_get_data(b), bson_get_data(b) + b->len);
  bson_destroy(b);
  return out;
}

// Builds an OP_MSG with a 16-byte header holding the length, id, responseTo and opcode 2013. Four
// flag bytes and a kind-0 section byte follow, left zero by the vector's value-initialisation,
// then the body. A 100-byte body gives a stored length of 121.
Bytes OpMsg(uint32_t id, uint32_t rspTo, const char* json) {
  Bytes doc = Doc(json);
  Bytes m(16 + 5);
  nb::base::StoreLE32(m.data(), static_cast<uint32_t>(21 + doc.size()));
  nb::base::StoreLE32(m.data() + 4, id);
  nb::base::StoreLE32(m.data() + 8, rspTo);
  nb::base::StoreLE32(m.data() + 12, 2013);
  m.insert(m.end(), doc.begin(), doc.end());
  return m;
}

// The request every exchange sends: nested documents, comparison operators, an array and a session
// id all have to be walked.
const char* kFind =
    R"({"find": "orders", "filter": {"status": "A", "qty": {"$lt": 30}, "tags": {"$in": ["a", "b"]}},
        "sort": {"ts": -1}, "limit": 10, "lsid": {"id": 1}, "$db": "shop"})";

// Puts all the bytes in one segment at sequence 1, so the reader sees the message as one
// contiguous piece.
nb::tcp::TcpStream StreamOf(const Bytes& b) {
  nb::tcp::TcpStream s;
  nb::capture::TcpPacket p;
  p.Seq = 1;
  p.Payload = b;
  s.packets.push_back(nb::tcp::Segment::Copy(p));
  return s;
}

// The stream is built once, while the reader is created inside each iteration so every call starts
// from the message's first byte.
void BM_GetMsgOpMsgFind(benchmark::State& state) {
  Bytes wire = OpMsg(1, 0, kFind);
  nb::tcp::TcpStream s = StreamOf(wire);
  for (auto _ : state) {
    nb::tcp::TcpReader r(s);
    nb::mongo::MongoMsg m;
    benchmark::DoNotOptimize(nb::mongo::GetMsg(r, true, m));
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_GetMsgOpMsgFind);

// A reply's whole document is checked for its structure (only "code" and
// "errmsg" are read, so names are not checked for UTF-8), so the size of its
// first batch (the argument: documents in it) still weighs on every exchange.
std::string FindReply(int docs) {
  // The separator goes only before the second and later documents, so 0 documents gives an empty
  // firstBatch and 2 give "{...}, {...}".
  std::string batch;
  for (int i = 0; i < docs; ++i) {
    batch +=
        (i == 0 ? "" : ", ") + std::string(R"({"_id": )") + std::to_string(i) +
        R"(, "name": "customer", "status": "A", "qty": 17, "address": {"city": "x", "zip": 1}})";
  }
  return R"({"cursor": {"id": 0, "ns": "shop.orders", "firstBatch": [)" + batch + R"(]}, "ok": 1})";
}

// The reply's responseTo of 1 matches the request's id of 1, so each iteration is one whole
// exchange: request at one second, reply at two.
void BM_ExchangeToEvent(benchmark::State& state) {
  Bytes req = OpMsg(1, 0, kFind);
  Bytes rsp = OpMsg(2, 1, FindReply(static_cast<int>(state.range(0))).c_str());
  nb::mongo::EventQueue events(nb::mongo::kEventQueueCapacity);
  nb::mongo::MongoDBConnectionState conn(events);
  std::shared_ptr<nb::mongo::QueryEvent> e;
  for (auto _ : state) {
    // The streams and readers are rebuilt in the timed loop because reading consumes them, so
    // their copying is part of the measured cost.
    nb::tcp::TcpStream a = StreamOf(req);
    nb::tcp::TcpReader ra(a);
    conn.OnRequest(nb::tcp::Time(std::chrono::seconds(1)), &ra);
    nb::tcp::TcpStream b = StreamOf(rsp);
    nb::tcp::TcpReader rb(b);
    conn.OnResponse(nb::tcp::Time(std::chrono::seconds(2)), &rb);
    (void)events.TryRecv(e);
  }
}
// Taking the event off the queue each iteration keeps events from piling up across iterations.
BENCHMARK(BM_ExchangeToEvent)->Arg(0)->Arg(10)->Arg(101)->ArgNames({"reply_docs"});

// The merged sections of an insert: the command body and a document sequence
// of as many documents as the argument.
void BM_OpMsgElementsInsert(benchmark::State& state) {
  // A kind-0 section: the kind byte, then the command body document.
  Bytes sections = {0};
  const Bytes body = Doc(R"({"insert": "orders", "ordered": true, "$db": "shop"})");
  sections.insert(sections.end(), body.begin(), body.end());
  // The kind-1 identifier "docs" with its NUL terminator; the documents follow it back to back.
  Bytes seq = {'d', 'o', 'c', 's', 0};
  for (int i = 0; i < state.range(0); ++i) {
    const Bytes d = Doc(R"({"_id": 1, "name": "customer", "status": "A", "qty": 17})");
    seq.insert(seq.end(), d.begin(), d.end());
  }
  // The kind-1 size counts itself, the identifier and the documents, so one document of D bytes
  // stores 4 + 5 + D.
  sections.push_back(1);
  const size_t at = sections.size();
  sections.resize(at + 4);
  nb::base::StoreLE32(sections.data() + at, static_cast<uint32_t>(4 + seq.size()));
  sections.insert(sections.end(), seq.begin(), seq.end());
  // The merged document and body offset live outside the loop and are passed again on every call.
  nb::digest::Document merged;
  size_t body_offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nb::mongo::OpMsgElements(sections, merged, body_offset));
  }
}
BENCHMARK(BM_OpMsgElementsInsert)->Arg(1)->Arg(20)->Arg(100)->ArgNames({"docs"});

// Repeats the same small record until the text reaches 1 MiB, so both compressors have highly
// repetitive input to shrink.
std::string Payload() {
  std::string s;
  for (int i = 0; s.size() < (1 << 20); ++i)
    s += R"({"_id": )" + std::to_string(i) + R"(, "name": "customer", "qty": 17, "status": "A"})";
  return s;
}

void BM_SnappyDecode(benchmark::State& state) {
  std::string packed;
  std::string plain = Payload();
  snappy::Compress(plain.data(), plain.size(), &packed);
  for (auto _ : state) {
    auto out = nb::mongo::SnappyDecode(nb::base::AsBytes(packed));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_SnappyDecode);

// The same calls through the snappy library itself, reusing one output string, as the baseline for
// SnappyDecode.
void BM_SnappyReference(benchmark::State& state) {
  std::string packed;
  std::string plain = Payload();
  snappy::Compress(plain.data(), plain.size(), &packed);
  std::string out;
  for (auto _ : state) {
    snappy::Uncompress(packed.data(), packed.size(), &out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_SnappyReference);

void BM_InflateAll(benchmark::State& state) {
  std::string plain = Payload();
  // compressBound gives zlib's largest possible output for this input; packed is then trimmed to
  // the size compress actually wrote.
  uLongf n = compressBound(plain.size());
  Bytes packed(n);
  compress(packed.data(), &n, reinterpret_cast<const Bytef*>(plain.data()), plain.size());
  packed.resize(n);
  for (auto _ : state) {
    // The limit is one byte above the known plain size, so the whole payload fits under it.
    auto out = nb::mongo::InflateAll(packed, plain.size() + 1);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_InflateAll);

}  // namespace

BENCHMARK_MAIN();

// Command parsing on the decode path: reading a request document, its digest
// text and its digest id, per request; and the full-text rendering that runs
// later, for sampled requests only.
#include <benchmark/benchmark.h>
#include <bson/bson.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "digest/bson_doc.h"
#include "digest/bson_stringer.h"
#include "digest/digest_id.h"
#include "digest/parse_bson.h"

// Counts C++ allocations, to report how many a parse makes.
std::atomic<uint64_t> g_allocations{0};

// Every C++ allocation made through this operator is counted; a zero-byte request allocates one
// byte so the result is still a distinct pointer.
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both deletes free what the counting operator new took from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace nb::digest;

// kAvgIterations divides the count by the number of iterations, giving allocations per operation.
void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}

// Converts extended JSON such as {"$oid": ...} and {"$date": ...} into raw BSON bytes, or an empty
// vector if the text does not parse.
std::vector<uint8_t> bsonOf(const char* json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &err);
  if (b == nullptr) return {};
  const uint8_t* data = bson_get_data(b);
  std::vector<uint8_t> bytes(data, data + b->len);
  bson_destroy(b);
  return bytes;
}

// Selected by the benchmark argument, 0 to 2.
const char* const kRequests[] = {
    // 0: a typical find
    R"({"find":"orders","filter":{"status":"A","qty":{"$lt":30},"customer_id":{"$in":[1,2,3]}},
        "sort":{"created":-1},"limit":10,"lsid":{"id":{"$binary":{"base64":"AAAAAAAAAAAAAAAAAAAAAA==",
        "subType":"04"}}},"$clusterTime":{"clusterTime":{"$timestamp":{"t":1,"i":1}}},"$db":"shop",
        "comment":"app=web team=core"})",
    // 1: an insert of a few documents
    R"({"insert":"events_2024","ordered":true,"documents":[
        {"_id":{"$oid":"5f3a9c0d1e2f3a4b5c6d7e8f"},"user":"u1","kind":"click","at":{"$date":1},
         "meta":{"page":"/a","ref":"/b","tags":["x","y"]}},
        {"_id":{"$oid":"5f3a9c0d1e2f3a4b5c6d7e90"},"user":"u2","kind":"view","at":{"$date":2},
         "meta":{"page":"/c","ref":"/d","tags":["z"]}}],"$db":"analytics"})",
    // 2: an aggregation pipeline
    R"({"aggregate":"orders","pipeline":[{"$match":{"status":"A","date":{"$gte":{"$date":0}}}},
        {"$group":{"_id":"$cust_id","total":{"$sum":"$amount"}}},{"$sort":{"total":-1}},
        {"$limit":5}],"cursor":{},"$db":"shop"})",
};

// doc, text and r are reused across iterations, and before is read after the setup, so allocs/op
// counts only what the parse loop itself allocates.
void BM_ParseDigestAndId(benchmark::State& state) {
  const std::vector<uint8_t> bytes = bsonOf(kRequests[state.range(0)]);
  Document doc;
  std::string text;
  ParsedCommand r;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    // Cleared each time so every iteration parses into an empty document.
    doc.clear();
    nb::base::Result<size_t> n = AppendDocument(bytes, doc);
    ParseBSON(doc, text, false, r);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(DigestID(text));
  }
  reportAllocations(state, before);
  // Bytes processed are the BSON size times the number of iterations, so throughput is reported
  // per input byte.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseDigestAndId)->Arg(0)->Arg(1)->Arg(2);

// Times the digest id alone, on a fixed digest text shaped like those the parse produces.
void BM_DigestIdOnly(benchmark::State& state) {
  const std::string text =
      "orders.find(filter:{customer_id:{$in:?}, qty:{$lt:?}, status:?}, limit:?)";
  for (auto _ : state) benchmark::DoNotOptimize(DigestID(text));
}
BENCHMARK(BM_DigestIdOnly);

void BM_FullText(benchmark::State& state) {
  const std::vector<uint8_t> bytes = bsonOf(kRequests[state.range(0)]);
  // Built once outside the loop, so only the rendering in String() is timed.
  const BsonStringer stringer({}, bytes, "", "", false);
  for (auto _ : state) benchmark::DoNotOptimize(stringer.String());
}
BENCHMARK(BM_FullText)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();

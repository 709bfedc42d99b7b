/*
 * Generates a random but repeatable stream of MongoDB command exchanges. The constructor fixes the
 * databases, their collections and each collection's query shapes. NewClient then draws a client's
 * database and compressor, and Hello and Next each return one request with its matching reply.
 * Every choice is drawn from the one shared generator in a fixed order, so the same seed replays
 * the same capture, and reordering or adding a draw changes all output after it. Finish gives each
 * exchange its request id and the reply's responseTo, then builds and compresses both messages.
 */
#include "capture_gen_workload.h"

#include <string>

namespace nb::bench {
namespace {

enum FieldType { kString, kInt32, kInt64, kDouble, kBool, kDate, kArray };

struct Field {
  const char* name;
  FieldType type;
};

constexpr Field kFields[] = {
    {"status", kString}, {"userId", kInt64},  {"createdAt", kDate}, {"price", kDouble},
    {"region", kString}, {"score", kInt32},   {"email", kString},   {"sku", kString},
    {"qty", kInt32},     {"active", kBool},   {"tags", kArray},     {"updatedAt", kDate},
    {"tenant", kString}, {"amount", kDouble}, {"level", kInt32},    {"orderId", kInt64},
};
// Sixteen fields; a field number is an index into kFields and is used modulo this count.
constexpr int kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

constexpr const char* kWords[] = {"new",     "paid",    "shipped",  "cancelled",
                                  "eu-west", "us-east", "ap-south", "gold",
                                  "silver",  "bronze",  "pending",  "archived"};

// kOperatorCount is the number of operators a shape can draw; any value not handled explicitly
// falls through to $exists in AppendFilter.
enum Operator { kEq, kGt, kLt, kRange, kIn, kNe, kExists, kOperatorCount };

constexpr const char* kDbNames[] = {"shop", "users", "analytics", "inventory", "billing",
                                    "logs", "auth",  "catalog",   "reports",   "events",
                                    "crm",  "media", "search",    "payments",  "geo"};
constexpr const char* kCollNames[] = {"orders",   "customers", "products", "sessions", "carts",
                                      "invoices", "payments",  "reviews",  "visits",   "stock",
                                      "accounts", "audit",     "messages", "tickets",  "metrics",
                                      "profiles", "shipments", "coupons",  "settings", "jobs"};

// With 20 collection names, a database's 14 consecutive indexes (d * 7 + c) % 20 never repeat.
constexpr int kNamespacesPerDb = 14;
constexpr int kShapesPerNamespace = 6;

}  // namespace

Workload::Workload(std::mt19937_64& rng, int databases) : rng_(rng) {
  // Capped at the 15 known database names.
  const int n_dbs = std::min<int>(databases, sizeof(kDbNames) / sizeof(kDbNames[0]));
  for (int d = 0; d < n_dbs; ++d) {
    dbs_.emplace_back(kDbNames[d]);
    by_db_.emplace_back();
    for (int c = 0; c < kNamespacesPerDb; ++c) {
      // Example: d = 1, c = 13 gives index 20 % 20 = 0, and since c >= 10 the collection is
      // "orders_archive".
      Namespace ns{d, kCollNames[(d * 7 + c) % 20], {}};
      if (c >= 10) ns.coll += "_archive";
      // A collection's documents hold 3 to 10 consecutive fields starting at first_field, wrapping
      // past the last field.
      ns.first_field = static_cast<int>(rng_() % kFieldCount);
      ns.fields = 3 + static_cast<int>(rng_() % 8);
      ns.address = rng_() % 2 == 0;
      for (int s = 0; s < kShapesPerNamespace; ++s) {
        Shape sh;
        const int preds = 1 + static_cast<int>(rng_() % 3);
        for (int p = 0; p < preds; ++p) {
          // A shape can draw the same field twice, which repeats that key in the filter.
          sh.preds.emplace_back(static_cast<int>(rng_() % kFieldCount),
                                static_cast<int>(rng_() % kOperatorCount));
        }
        if (rng_() % 3 == 0) sh.sort_field = static_cast<int>(rng_() % kFieldCount);
        sh.projection = rng_() % 4 == 0;
        // One shape in three has a limit from 1 to 100; 0 means none and also makes updates multi
        // and deletes unlimited.
        sh.limit = rng_() % 3 == 0 ? 1 + static_cast<int>(rng_() % 100) : 0;
        sh.set_field = static_cast<int>(rng_() % kFieldCount);
        sh.batch_size = 20 + static_cast<int>(rng_() % 31);
        ns.shapes.push_back(std::move(sh));
      }
      // The index is taken before the push, so it is the new namespace's position in namespaces_.
      by_db_.back().push_back(static_cast<int>(namespaces_.size()));
      namespaces_.push_back(std::move(ns));
    }
  }
}

ClientState Workload::NewClient() {
  ClientState c;
  c.db = static_cast<int>(rng_() % dbs_.size());
  const int r = static_cast<int>(rng_() % 10);
  // 10% snappy, 10% zlib, the rest uncompressed.
  c.compressor = r == 0 ? Compressor::kSnappy : r == 1 ? Compressor::kZlib : Compressor::kNone;
  c.next_request_id = static_cast<uint32_t>(rng_() % 100000) + 1;
  return c;
}

int Workload::PickNamespace(const ClientState& c) {
  // Most operations stay in the application's database; a skewed pick makes a
  // few collections hot.
  const int db = rng_() % 10 == 0 ? static_cast<int>(rng_() % dbs_.size()) : c.db;
  const std::vector<int>& list = by_db_[db];
  const size_t a = rng_() % list.size();
  const size_t b = rng_() % list.size();
  // The smaller of two uniform picks favours early namespaces: with 14 entries, index 0 comes up
  // 27 times in 196 and the last only once.
  return list[std::min(a, b)];
}

void Workload::AppendValue(bson_t* b, const char* key, int field) {
  // One draw in [0, 1000000) shapes every type: int32 gives r % 1000, doubles r / 100, and dates
  // step r seconds in milliseconds.
  const int64_t r = static_cast<int64_t>(rng_() % 1000000);
  switch (kFields[field].type) {
    case kString:
      // Field 6 is "email" in kFields, so its values look like addresses rather than words.
      if (field == 6) {  // email
        const std::string s = "user" + std::to_string(r) + "@example.com";
        bson_append_utf8(b, key, -1, s.c_str(), -1);
      } else {
        bson_append_utf8(b, key, -1, kWords[r % 12], -1);
      }
      break;
    case kInt32:
      bson_append_int32(b, key, -1, static_cast<int32_t>(r % 1000));
      break;
    case kInt64:
      bson_append_int64(b, key, -1, 1000000000LL + r);
      break;
    case kDouble:
      bson_append_double(b, key, -1, static_cast<double>(r) / 100.0);
      break;
    case kBool:
      bson_append_bool(b, key, -1, r % 2 == 0);
      break;
    case kDate:
      bson_append_date_time(b, key, -1, 1765000000000LL + r * 1000);
      break;
    case kArray: {
      bson_t arr;
      bson_append_array_begin(b, key, -1, &arr);
      // One to three elements keyed "0", "1", "2", as BSON arrays require.
      for (int i = 0; i < 1 + r % 3; ++i) {
        bson_append_utf8(&arr, std::to_string(i).c_str(), -1, kWords[(r + i) % 12], -1);
      }
      bson_append_array_end(b, &arr);
      break;
    }
  }
}

void Workload::AppendFilter(bson_t* b, const char* key, const Shape& s) {
  bson_t f;
  bson_append_document_begin(b, key, -1, &f);
  for (const auto& [field, op] : s.preds) {
    const char* name = kFields[field].name;
    // Equality is written as the bare value, with no operator document.
    if (op == kEq) {
      AppendValue(&f, name, field);
      continue;
    }
    bson_t cond;
    bson_append_document_begin(&f, name, -1, &cond);
    switch (op) {
      case kGt:
        AppendValue(&cond, "$gt", field);
        break;
      case kLt:
        AppendValue(&cond, "$lt", field);
        break;
      case kRange:
        // The two bounds are drawn independently, so $gte can exceed $lte.
        AppendValue(&cond, "$gte", field);
        AppendValue(&cond, "$lte", field);
        break;
      case kIn: {
        bson_t arr;
        bson_append_array_begin(&cond, "$in", -1, &arr);
        for (int i = 0; i < 3; ++i) AppendValue(&arr, std::to_string(i).c_str(), field);
        bson_append_array_end(&cond, &arr);
        break;
      }
      case kNe:
        AppendValue(&cond, "$ne", field);
        break;
      default:
        bson_append_bool(&cond, "$exists", -1, true);
        break;
    }
    bson_append_document_end(&f, &cond);
  }
  bson_append_document_end(b, &f);
}

void Workload::AppendDocument(bson_t* b, const char* key, const Namespace& ns) {
  bson_t d;
  bson_append_document_begin(b, key, -1, &d);
  uint8_t oid_bytes[12];
  // A random ObjectId from the shared generator, so ids repeat with the seed.
  for (uint8_t& x : oid_bytes) x = static_cast<uint8_t>(rng_());
  bson_oid_t oid;
  bson_oid_init_from_data(&oid, oid_bytes);
  bson_append_oid(&d, "_id", -1, &oid);
  // The same start and count for every document of a namespace keep them all the same shape.
  for (int i = 0; i < ns.fields; ++i) {
    const int field = (ns.first_field + i) % kFieldCount;
    AppendValue(&d, kFields[field].name, field);
  }
  if (ns.address) {
    bson_t addr;
    bson_append_document_begin(&d, "address", -1, &addr);
    bson_append_utf8(&addr, "city", -1, kWords[rng_() % 12], -1);
    bson_append_int32(&addr, "zip", -1, static_cast<int32_t>(rng_() % 99999));
    bson_append_document_end(&d, &addr);
  }
  bson_append_document_end(b, &d);
}

std::vector<uint8_t> Workload::Documents(int n, const Namespace& ns) {
  // Each document is appended under keys "0", "1", ..., then its raw bytes are copied out end to
  // end, the layout of an OP_MSG document sequence; n = 0 gives an empty vector.
  Doc holder;  // documents are built as the values of one holder, then cut out
  for (int i = 0; i < n; ++i) AppendDocument(&holder.b, std::to_string(i).c_str(), ns);
  std::vector<uint8_t> out;
  bson_iter_t it;
  bson_iter_init(&it, &holder.b);
  while (bson_iter_next(&it)) {
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    out.insert(out.end(), data, data + len);
  }
  return out;
}

void Workload::AppendLsid(bson_t* b) {
  bson_t lsid;
  bson_append_document_begin(b, "lsid", -1, &lsid);
  uint8_t uuid[16];
  for (uint8_t& x : uuid) x = static_cast<uint8_t>(rng_());
  bson_append_binary(&lsid, "id", -1, BSON_SUBTYPE_UUID, uuid, 16);
  bson_append_document_end(b, &lsid);
}

// Writes the reply {cursor: {<batch>: [...], id, ns: "db.coll"}, ok: 1}; an id of 0 tells the
// client no cursor is left open.
void Workload::AppendBatch(bson_t* reply, const char* batch, int ns, int64_t cursor_id, int docs) {
  bson_t cursor, arr;
  bson_append_document_begin(reply, "cursor", -1, &cursor);
  bson_append_array_begin(&cursor, batch, -1, &arr);
  for (int i = 0; i < docs; ++i) {
    AppendDocument(&arr, std::to_string(i).c_str(), namespaces_[ns]);
  }
  bson_append_array_end(&cursor, &arr);
  bson_append_int64(&cursor, "id", -1, cursor_id);
  const std::string full = dbs_[namespaces_[ns].db] + "." + namespaces_[ns].coll;
  bson_append_utf8(&cursor, "ns", -1, full.c_str(), -1);
  bson_append_document_end(reply, &cursor);
  bson_append_double(reply, "ok", -1, 1.0);
}

void Workload::ErrorReply(bson_t* reply, OpKind kind) {
  struct Err {
    int code;
    const char* name;
    const char* msg;
  };
  static constexpr Err kWriteErrs[] = {
      {11000, "DuplicateKey", "E11000 duplicate key error"},
      {121, "DocumentValidationFailure", "Document failed validation"}};
  static constexpr Err kReadErrs[] = {{50, "MaxTimeMSExpired", "operation exceeded time limit"},
                                      {2, "BadValue", "unknown operator"},
                                      {13, "Unauthorized", "not authorized on this database"}};
  // Only insert and update count as writes; delete, find and aggregate draw a read error.
  const bool write = kind == OpKind::kInsert || kind == OpKind::kUpdate;
  const Err& e = write ? kWriteErrs[rng_() % 2] : kReadErrs[rng_() % 3];
  // The reply holds no success fields when error is set, so these are its only fields.
  bson_append_double(reply, "ok", -1, 0.0);
  bson_append_utf8(reply, "errmsg", -1, e.msg, -1);
  bson_append_int32(reply, "code", -1, e.code);
  bson_append_utf8(reply, "codeName", -1, e.name, -1);
}

Exchange Workload::Finish(ClientState& c, OpKind kind, const bson_t& body, const char* seq_id,
                          const std::vector<uint8_t>& seq, const bson_t& reply, bool error) {
  Exchange x;
  x.kind = kind;
  x.error = error;
  // Request ids go up by one for each exchange of a client, and the reply's responseTo points back
  // at that id.
  const uint32_t id = c.next_request_id++;
  // Hello is never compressed; only the messages that follow it use the compressor it offers.
  const Compressor comp = kind == OpKind::kHello ? Compressor::kNone : c.compressor;
  x.request = Compress(OpMsg(id, 0, body, seq_id, seq), comp);
  // The server's request ids are one counter shared by every client of this workload.
  x.reply = Compress(OpMsg(server_request_id_++, id, reply, nullptr, {}), comp);
  return x;
}

Exchange Workload::Hello(ClientState& c) {
  Doc body, reply;
  bson_append_int32(&body.b, "hello", -1, 1);
  bson_t comp;
  // A client without a compressor sends an empty compression array, and the reply echoes the same
  // list.
  const char* name = c.compressor == Compressor::kSnappy ? "snappy"
                     : c.compressor == Compressor::kZlib ? "zlib"
                                                         : nullptr;
  bson_append_array_begin(&body.b, "compression", -1, &comp);
  if (name != nullptr) bson_append_utf8(&comp, "0", -1, name, -1);
  bson_append_array_end(&body.b, &comp);
  bson_append_utf8(&body.b, "$db", -1, "admin", -1);
  bson_append_bool(&reply.b, "isWritablePrimary", -1, true);
  bson_append_int32(&reply.b, "maxWireVersion", -1, 13);
  bson_append_int32(&reply.b, "maxBsonObjectSize", -1, 16777216);
  bson_append_array_begin(&reply.b, "compression", -1, &comp);
  if (name != nullptr) bson_append_utf8(&comp, "0", -1, name, -1);
  bson_append_array_end(&reply.b, &comp);
  bson_append_double(&reply.b, "ok", -1, 1.0);
  return Finish(c, OpKind::kHello, body.b, nullptr, {}, reply.b, false);
}

Exchange Workload::Next(ClientState& c) {
  // find 36%, insert 15%, update 12%, getMore 12%, aggregate 10%, delete 6%,
  // hello (a monitoring check) 9%.
  const int r = static_cast<int>(rng_() % 100);
  OpKind kind = r < 36   ? OpKind::kFind
                : r < 51 ? OpKind::kInsert
                : r < 63 ? OpKind::kUpdate
                : r < 75 ? OpKind::kGetMore
                : r < 85 ? OpKind::kAggregate
                : r < 91 ? OpKind::kDelete
                         : OpKind::kHello;
  // getMore needs an open cursor; without one it becomes a find, so finds run more often than 36%.
  if (kind == OpKind::kGetMore && c.cursors.empty()) kind = OpKind::kFind;
  if (kind == OpKind::kHello) return Hello(c);

  // One non-getMore operation in fifty fails; getMore is excluded so an open cursor is always
  // continued or closed normally.
  const bool error = rng_() % 50 == 0 && kind != OpKind::kGetMore;
  // getMore continues the most recently opened cursor, in that cursor's namespace.
  int ns = kind == OpKind::kGetMore ? c.cursors.back().ns : PickNamespace(c);
  const Namespace& n = namespaces_[ns];
  const Shape& shape = n.shapes[rng_() % n.shapes.size()];
  // Points into namespaces_, which is not changed after construction, so the pointer stays valid.
  const char* coll = n.coll.c_str();
  Doc body, reply;
  const char* seq_id = nullptr;
  std::vector<uint8_t> seq;
  // Result sizes: mostly a handful of documents, sometimes a full first batch.
  const int batch_roll = static_cast<int>(rng_() % 100);
  // 75% return 0 to 5 documents, 22% return 5 to 29, and 3% return 101.
  const int docs = batch_roll < 75   ? static_cast<int>(rng_() % 6)
                   : batch_roll < 97 ? 5 + static_cast<int>(rng_() % 25)
                                     : 101;
  switch (kind) {
    case OpKind::kFind: {
      bson_append_utf8(&body.b, "find", -1, coll, -1);
      AppendFilter(&body.b, "filter", shape);
      if (shape.sort_field >= 0) {
        bson_t sort;
        bson_append_document_begin(&body.b, "sort", -1, &sort);
        // Sorts descending on the shape's sort field.
        bson_append_int32(&sort, kFields[shape.sort_field].name, -1, -1);
        bson_append_document_end(&body.b, &sort);
      }
      if (shape.projection) {
        bson_t proj;
        bson_append_document_begin(&body.b, "projection", -1, &proj);
        // Projects the first predicate's field and drops _id.
        bson_append_int32(&proj, kFields[shape.preds[0].first].name, -1, 1);
        bson_append_int32(&proj, "_id", -1, 0);
        bson_append_document_end(&body.b, &proj);
      }
      if (shape.limit > 0) bson_append_int64(&body.b, "limit", -1, shape.limit);
      // One successful find in four leaves a cursor open and returns batch_size documents instead
      // of docs.
      const bool open = !error && rng_() % 4 == 0;
      if (open) bson_append_int32(&body.b, "batchSize", -1, shape.batch_size);
      const int64_t cursor_id = open ? static_cast<int64_t>(rng_() >> 1) + 1 : 0;
      // At most 8 cursors are remembered; beyond that the reply still shows an open cursor that
      // getMore never continues.
      if (open && c.cursors.size() < 8) c.cursors.push_back({cursor_id, ns});
      if (!error)
        AppendBatch(&reply.b, "firstBatch", ns, cursor_id, open ? shape.batch_size : docs);
      break;
    }
    case OpKind::kGetMore: {
      // A copy, so it stays valid after pop_back.
      const ClientState::Cursor cur = c.cursors.back();
      bson_append_int64(&body.b, "getMore", -1, cur.id);
      bson_append_utf8(&body.b, "collection", -1, coll, -1);
      bson_append_int32(&body.b, "batchSize", -1, shape.batch_size);
      // Half of getMores keep the cursor open; the rest close it, reply with id 0 and return docs
      // documents.
      const bool more = rng_() % 2 == 0;
      if (!more) c.cursors.pop_back();
      AppendBatch(&reply.b, "nextBatch", ns, more ? cur.id : 0, more ? shape.batch_size : docs);
      break;
    }
    case OpKind::kInsert: {
      bson_append_utf8(&body.b, "insert", -1, coll, -1);
      bson_append_bool(&body.b, "ordered", -1, true);
      const int n_docs =
          rng_() % 10 == 0 ? 20 + static_cast<int>(rng_() % 80) : 1 + static_cast<int>(rng_() % 5);
      seq_id = "documents";
      seq = Documents(n_docs, n);
      if (!error) {
        bson_append_int32(&reply.b, "n", -1, n_docs);
        bson_append_double(&reply.b, "ok", -1, 1.0);
      }
      break;
    }
    case OpKind::kUpdate: {
      bson_append_utf8(&body.b, "update", -1, coll, -1);
      bson_append_bool(&body.b, "ordered", -1, true);
      Doc upd;
      AppendFilter(&upd.b, "q", shape);
      bson_t u, set;
      bson_append_document_begin(&upd.b, "u", -1, &u);
      bson_append_document_begin(&u, "$set", -1, &set);
      AppendValue(&set, kFields[shape.set_field].name, shape.set_field);
      bson_append_document_end(&u, &set);
      bson_append_document_end(&upd.b, &u);
      // An update without a limit updates every match.
      bson_append_bool(&upd.b, "multi", -1, shape.limit == 0);
      bson_append_bool(&upd.b, "upsert", -1, false);
      seq_id = "updates";
      seq.assign(bson_get_data(&upd.b), bson_get_data(&upd.b) + upd.b.len);
      if (!error) {
        bson_append_int32(&reply.b, "n", -1, docs);
        bson_append_int32(&reply.b, "nModified", -1, docs);
        bson_append_double(&reply.b, "ok", -1, 1.0);
      }
      break;
    }
    case OpKind::kDelete: {
      bson_append_utf8(&body.b, "delete", -1, coll, -1);
      Doc del;
      AppendFilter(&del.b, "q", shape);
      // A delete limit of 0 removes every match, 1 removes at most one.
      bson_append_int32(&del.b, "limit", -1, shape.limit == 0 ? 0 : 1);
      seq_id = "deletes";
      seq.assign(bson_get_data(&del.b), bson_get_data(&del.b) + del.b.len);
      if (!error) {
        bson_append_int32(&reply.b, "n", -1, docs);
        bson_append_double(&reply.b, "ok", -1, 1.0);
      }
      break;
    }
    case OpKind::kAggregate: {
      bson_append_utf8(&body.b, "aggregate", -1, coll, -1);
      bson_t pipeline, stage;
      bson_append_array_begin(&body.b, "pipeline", -1, &pipeline);
      bson_append_document_begin(&pipeline, "0", -1, &stage);
      AppendFilter(&stage, "$match", shape);
      bson_append_document_end(&pipeline, &stage);
      bson_append_document_begin(&pipeline, "1", -1, &stage);
      bson_t group, sum;
      bson_append_document_begin(&stage, "$group", -1, &group);
      // Groups by the first predicate's field, so the pipeline reads e.g. "$status".
      const std::string by = std::string("$") + kFields[shape.preds[0].first].name;
      bson_append_utf8(&group, "_id", -1, by.c_str(), -1);
      bson_append_document_begin(&group, "total", -1, &sum);
      bson_append_utf8(&sum, "$sum", -1, "$amount", -1);
      bson_append_document_end(&group, &sum);
      bson_append_document_end(&stage, &group);
      bson_append_document_end(&pipeline, &stage);
      if (shape.limit > 0) {
        bson_append_document_begin(&pipeline, "2", -1, &stage);
        bson_append_int32(&stage, "$limit", -1, shape.limit);
        bson_append_document_end(&pipeline, &stage);
      }
      bson_append_array_end(&body.b, &pipeline);
      bson_t cursor;
      // The empty cursor document asks for the result as a cursor, answered with firstBatch and id
      // 0.
      bson_append_document_begin(&body.b, "cursor", -1, &cursor);
      bson_append_document_end(&body.b, &cursor);
      if (!error) AppendBatch(&reply.b, "firstBatch", ns, 0, docs);
      break;
    }
    default:
      break;
  }
  // lsid and $db go after the command-specific fields, so the command name stays the body's first
  // key.
  AppendLsid(&body.b);
  bson_append_utf8(&body.b, "$db", -1, dbs_[n.db].c_str(), -1);
  if (error) ErrorReply(&reply.b, kind);
  return Finish(c, kind, body.b, seq_id, seq, reply.b, error);
}

}  // namespace nb::bench

// The database workload of the capture generator: the operations one client
// connection sends (hello, find, insert, update, delete, aggregate, getMore as
// OP_MSG commands) and the server's replies, over many databases, collections
// and query shapes, with some error replies. Deterministic for a given seed.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "capture_gen_messages.h"

namespace nb::bench {

enum class OpKind { kHello, kFind, kInsert, kUpdate, kDelete, kAggregate, kGetMore, kCount };
inline constexpr std::array<const char*, static_cast<size_t>(OpKind::kCount)> kOpKindNames = {
    "hello", "find", "insert", "update", "delete", "aggregate", "getMore"};

// One request and its reply, as whole wire messages.
struct Exchange {
  OpKind kind = OpKind::kHello;
  std::vector<uint8_t> request;
  std::vector<uint8_t> reply;
  bool error = false;
};

// What the workload remembers about one client connection.
struct ClientState {
  int db = 0;  // the application's own database; a few operations go elsewhere
  Compressor compressor = Compressor::kNone;
  uint32_t next_request_id = 1;
  struct Cursor {
    int64_t id;
    int ns;
  };
  std::vector<Cursor> cursors;  // open cursors that getMore may continue
};

class Workload {
 public:
  Workload(std::mt19937_64& rng, int databases);

  // A new client: picks its database and whether it compresses.
  ClientState NewClient();
  // The hello every client sends first (never compressed; it offers the compressor).
  Exchange Hello(ClientState& c);
  // The next operation of an established client.
  Exchange Next(ClientState& c);

 private:
  struct Shape {
    std::vector<std::pair<int, int>> preds;  // (field, operator)
    int sort_field = -1;
    bool projection = false;
    int limit = 0;
    int set_field = 0;   // what an update sets
    int batch_size = 0;  // finds that leave a cursor open return this many documents
  };
  struct Namespace {
    int db;
    std::string coll;
    std::vector<Shape> shapes;
    int first_field = 0;  // the documents of a collection share their fields
    int fields = 0;
    bool address = false;
  };

  int PickNamespace(const ClientState& c);
  void AppendValue(bson_t* b, const char* key, int field);
  void AppendFilter(bson_t* b, const char* key, const Shape& s);
  void AppendDocument(bson_t* b, const char* key, const Namespace& ns);
  std::vector<uint8_t> Documents(int n, const Namespace& ns);
  void AppendLsid(bson_t* b);
  void AppendBatch(bson_t* reply, const char* batch, int ns, int64_t cursor_id, int docs);
  void ErrorReply(bson_t* reply, OpKind kind);
  Exchange Finish(ClientState& c, OpKind kind, const bson_t& body, const char* seq_id,
                  const std::vector<uint8_t>& seq, const bson_t& reply, bool error);

  std::mt19937_64& rng_;
  std::vector<std::string> dbs_;
  std::vector<Namespace> namespaces_;
  std::vector<std::vector<int>> by_db_;  // namespace indexes of each database
  uint32_t server_request_id_ = 1;
};

}  // namespace nb::bench

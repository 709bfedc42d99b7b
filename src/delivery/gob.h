// The record stream of the metrics-agent link, in Go's gob encoding so that
// the agent talks to Go peers: QuerySample records go out, MetricAgentData
// records come in. One encoder and one decoder per direction and connection:
// type definitions travel once per stream, before the first value that
// needs them.
//
// The encoder writes exactly the two record kinds below. The decoder reads
// any stream of struct values: it learns the peer's type definitions, fills
// the fields whose names it knows and skips the rest; malformed input is an
// error value, never a crash. Neither is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "delivery/api_records.h"
#include "mongo/server_variables.h"

namespace nb::delivery::gob {

// A message longer than this is refused: no record on the link comes near.
inline constexpr uint64_t kMaxMessage = 64u << 20;

// Primitive writers of the gob wire form.
void PutUint(std::string& out, uint64_t v);
void PutInt(std::string& out, int64_t v);
void PutFloat(std::string& out, double v);
void PutString(std::string& out, std::string_view s);

class Encoder {
 public:
  // Appends the messages carrying `s` to `out` (with the type definitions
  // the first time).
  void Encode(const QuerySample& s, std::string& out);
  // The same for a MetricAgentData record (the metrics agent's direction;
  // lets tests and tools play the peer).
  void Encode(const mongo::MetricAgentData& d, std::string& out);

 private:
  bool sample_types_sent_ = false;
  bool agent_data_types_sent_ = false;
};

// Reads exactly n bytes into buf or fails ("EOF" at a clean end of stream).
using ReadFull = std::function<base::Status(uint8_t* buf, size_t n)>;

class Decoder {
 public:
  explicit Decoder(ReadFull read) : read_(std::move(read)) {}

  // Reads messages until the next value arrives and decodes it.
  base::Status Decode(mongo::MetricAgentData& out);

  // One definition received from the peer.
  struct WireType {
    enum Kind { kStruct, kSlice, kArray, kMap, kOpaque } kind = kStruct;
    std::string name;
    std::vector<std::pair<std::string, int64_t>> fields;  // struct: name, type id
    int64_t key = 0;                                      // map
    int64_t elem = 0;                                     // slice, array, map
    int64_t len = 0;                                      // array
  };

 private:
  // Reads messages into body_, storing type definitions, until a value
  // message comes; returns its type id (the reader is left after it).
  base::Result<int64_t> NextValue(base::ByteReader& r);
  base::Status ReadMessage();
  base::Status ReadTypeDefinition(int64_t id, base::ByteReader& r);
  base::Status Skip(int64_t type, base::ByteReader& r, int depth);

  ReadFull read_;
  std::map<int64_t, WireType> types_;
  std::vector<uint8_t> body_;
};

}  // namespace nb::delivery::gob

// The two opcode tables, one for the request direction (client to database)
// and one for replies: name, size limits and the validator and processor of
// every opcode the decoder accepts. Built at compile time, read-only, shared
// by every connection. OP_COMPRESSED is in neither: framing unwraps it.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"
#include "mongo/wire.h"

namespace nb::mongo {

class MongoDBConnectionState;

// (payload, truncated) -> record, built in `out` (whatever it held before is
// replaced; after an error it holds nothing of use). A monostate record
// without an error means the opcode is never accepted.
using Validator = base::Status (*)(base::ByteView payload, bool truncated, OpArgs& out);
using Processor = base::Status (*)(MongoDBConnectionState& conn, MongoMsg& msg);

// One opcode descriptor (`mongoPayloadType`).
struct PayloadType {
  bool needGetLastErr;  // gets no reply of its own; a getlasterror may lend it an id
  const char* name;
  int32_t minPayload;
  int32_t readPayloadLimit;  // 0: read the whole payload; else read this much, skip the rest
  Validator validator;
  Processor processor;  // null for opcodes that are never accepted
};

// The descriptor of `op` in the table of one direction; null when absent.
const PayloadType* LookupOpcode(int32_t op, bool isRequest);

}  // namespace nb::mongo

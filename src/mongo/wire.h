// The MongoDB wire format as this decoder sees it: the 16-byte message
// header, the opcodes, and one decoded message with the argument record its
// opcode's validator made.
#pragma once

#include <cstdint>
#include <string>

#include "mongo/op_args.h"

namespace nb::mongo {

enum Opcode : int32_t {
  kOpReply = 1,
  kOpMessage = 1000,
  kOpUpdate = 2001,
  kOpInsert = 2002,
  kOpGetByOid = 2003,
  kOpQuery = 2004,
  kOpGetMore = 2005,
  kOpDelete = 2006,
  kOpKillCursors = 2007,
  kOpCommand = 2010,
  kOpCommandReply = 2011,
  kOpCompressed = 2012,
  kOpMsg = 2013,
};

// The end-of-data error text: not enough bytes yet (also what a validator
// reports for a field cut short).
inline constexpr char kEOF[] = "EOF";

inline constexpr size_t kHeaderLen = 16;
// Largest payload accepted for any opcode, compressed or not.
inline constexpr int64_t kMaxPayload = 16 * 1024 * 1024;
// The body header of OP_COMPRESSED: original opcode, uncompressed size, compressor id.
inline constexpr size_t kCompressedHeaderLen = 9;

// One decoded message (`mongoMsgType`).
struct MongoMsg {
  int32_t msgLen = 0;  // messageLength; for OP_COMPRESSED, that of the wrapped message
  uint32_t reqID = 0;
  uint32_t rspTo = 0;
  int32_t op = 0;  // for OP_COMPRESSED, the wrapped message's opcode
  OpArgs opArgs;
};

// The display form of an opcode: its name from the request table, else the
// reply table, else "UNKNOWN(n)".
std::string OpcodeDisplay(int32_t op);

}  // namespace nb::mongo

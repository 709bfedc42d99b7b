// Cuts one MongoDB message at a time out of a reassembled TCP direction:
// checks the 16-byte header and the opcode's body layout, unwraps
// OP_COMPRESSED, and recognises HTTP and TLS spoken to the database port.
#pragma once

#include <string_view>

#include "base/result.h"
#include "mongo/wire.h"
#include "tcp/reader.h"

namespace nb::mongo {

// Errors a caller tells apart, by their kind (IsEndOfData / IsSSL / IsHTTP),
// never by their texts. End of data: the message is not complete yet; call
// again with more packets.
inline constexpr std::string_view kSSLError = "payload looks like SSL";
inline constexpr std::string_view kHTTPError = "HTTP detected in native driver port";

bool IsEndOfData(const base::Status& s);
bool IsSSL(const base::Status& s);
bool IsHTTP(const base::Status& s);

// What GetMsg tells of a message it could not decode although its framing was
// sound: the header named a known opcode and a valid length, and all of the
// message's bytes were read, but the body could not be used (its opcode's
// validator refused it, or it would not decompress). Only that message is lost:
// the next one starts `length` bytes on.
struct Unreadable {
  uint32_t length = 0;  // wire length of the message; 0 when the framing itself failed
  uint32_t reqID = 0;
  uint32_t rspTo = 0;
};

// Reads exactly one message from the reader's position into `msg`. On success
// the reader stands just after it. On failure nothing is consumed (the position
// is put back), except a recognised HTTP header block, which stays consumed;
// `msg` then holds nothing of use, and a failure confined to the body fills
// `unreadable` when it is given. A payload is read only once all of it is
// contiguous; an OP_REPLY body past its first 1000 bytes is skipped without
// copying.
base::Status GetMsg(tcp::TcpReader& reader, bool isRequest, MongoMsg& msg,
                    Unreadable* unreadable = nullptr);

}  // namespace nb::mongo

// Cuts one MongoDB message at a time out of a reassembled TCP direction:
// checks the 16-byte header and the opcode's body layout, unwraps
// OP_COMPRESSED, and recognises HTTP and TLS spoken to the database port.
#pragma once

#include <string_view>

#include "base/result.h"
#include "mongo/wire.h"
#include "tcp/reader.h"

namespace nb::mongo {

// Error texts a caller tells apart (compare with IsEndOfData / IsSSL / IsHTTP).
// End of data: the message is not complete yet; call again with more packets.
inline constexpr std::string_view kSSLError = "payload looks like SSL";
inline constexpr std::string_view kHTTPError = "HTTP detected in native driver port";

bool IsEndOfData(const base::Status& s);
bool IsSSL(const base::Status& s);
bool IsHTTP(const base::Status& s);

// Reads exactly one message from the reader's position. On success the reader
// stands just after it. On failure nothing is consumed (the position is put
// back), except a recognised HTTP header block, which stays consumed. A
// payload is read only once all of it is contiguous; an OP_REPLY body past
// its first 1000 bytes is skipped without copying.
base::Result<MongoMsg> GetMsg(tcp::TcpReader& reader, bool isRequest);

}  // namespace nb::mongo

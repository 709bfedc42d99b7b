// The kernel's TCP tables (/proc/<pid>/net/tcp and tcp6) as rows of text fields, and
// the listening endpoints of a process found through its socket descriptors.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nb::host {

// One table line split at white space. Field 1 is the local address, field 3 the state
// ("0A" = listening), field 9 the socket inode.
using TcpRow = std::vector<std::string>;

inline constexpr int kTcpFieldLocalAddress = 1;
inline constexpr int kTcpFieldState = 3;
inline constexpr int kTcpFieldInode = 9;
inline constexpr std::string_view kTcpStateListen = "0A";

// The rows of one table file (the header line excluded). A missing file gives no rows;
// a malformed line is logged and skipped.
std::vector<TcpRow> ReadTcpTable(const std::string& path);

// The rows of /proc/<pid>/net/tcp followed by those of /proc/<pid>/net/tcp6.
std::vector<TcpRow> GetProcessSocketData(int pid);

// The rows whose fields equal every criterion (field index -> text).
std::vector<TcpRow> SelectSockets(const std::vector<TcpRow>& rows,
                                  const std::map<int, std::string>& criteria);

// The canonical endpoint text of a table address "0100007F:6989" (127.0.0.1:27017):
// hexadecimal IP (8 or 32 digits, each 4-byte group in the kernel's host order), ":",
// hexadecimal port.
base::Result<std::string> ParseTcpTableAddress(std::string_view field);

// The listening rows of a process that belong to one of its own socket descriptors.
std::vector<TcpRow> GetListenSockets(int pid);

}  // namespace nb::host

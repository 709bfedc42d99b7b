/*
 * Reads the kernel's TCP tables into rows of whitespace-separated fields, filters rows by field
 * equality, and decodes a row's hexadecimal local address into endpoint text. GetListenSockets
 * chains these steps. It takes the listening rows from both tables of a process, then walks the
 * process's descriptor directory. It keeps a row only when a descriptor links to a socket whose
 * inode matches exactly one listening row. Unreadable files and unparsable lines yield fewer rows
 * and a log line, not an error.
 */
#include "host/tcp_table.h"

#include <dirent.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "base/go_list.h"
#include "base/go_quote.h"
#include "host/host_facts.h"
#include "host/text.h"
#include "log/log.h"
#include "net/endpoint.h"

namespace nb::host {

namespace {

// Runs of any of the six white-space characters count as one separator, so the kernel's column
// alignment yields no empty fields.
std::vector<std::string> SplitFields(std::string_view line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    size_t b = line.find_first_not_of(" \t\r\n\v\f", i);
    if (b == std::string_view::npos) break;
    size_t e = line.find_first_of(" \t\r\n\v\f", b);
    if (e == std::string_view::npos) e = line.size();
    fields.emplace_back(line.substr(b, e - b));
    i = e;
  }
  return fields;
}

// Accepts only a link of the form socket:[digits] and stores the digits; the prefix test runs
// first, so an empty or short target returns false before back() is read.
bool ParseSocketInode(std::string_view target, std::string& inode) {
  constexpr std::string_view kPrefix = "socket:[";
  if (target.substr(0, kPrefix.size()) != kPrefix || target.back() != ']') return false;
  std::string_view digits = target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  inode = std::string(digits);
  return true;
}

}  // namespace

std::vector<TcpRow> ReadTcpTable(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    log::Debugf("Warning: unable to open {} {}", path, std::strerror(errno));
    return {};
  }
  std::vector<TcpRow> rows;
  std::string header;
  // The first line is the column header; an empty file gives no rows.
  if (!std::getline(in, header)) return rows;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    // A kept row has more than nine fields, so index 9, the inode, is always present.
    TcpRow fields = SplitFields(line);
    if (fields.size() > 9) {
      rows.push_back(std::move(fields));
      continue;
    }
    // Blank lines (no fields) and short lines made only of "0" fields are skipped silently; any
    // other short line, such as "2: truncated line", is logged with its line number and dropped.
    bool zeros = fields.size() <= 2;
    for (const std::string& f : fields) zeros = zeros && f == "0";
    if (zeros) continue;
    log::Warnf("Error parsing {} line {} [{}]->{} with header [{}]: <nil>", path, n,
               base::Quote(line), base::FormatList(fields), base::Quote(header));
  }
  return rows;
}

std::vector<TcpRow> GetProcessSocketData(int pid) {
  std::vector<TcpRow> rows = ReadTcpTable(fmt::format("/proc/{}/net/tcp", pid));
  std::vector<TcpRow> v6 = ReadTcpTable(fmt::format("/proc/{}/net/tcp6", pid));
  // The IPv6 rows are moved after the IPv4 rows, keeping each table's order.
  rows.insert(rows.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return rows;
}

std::vector<TcpRow> SelectSockets(const std::vector<TcpRow>& rows,
                                  const std::map<int, std::string>& criteria) {
  std::vector<TcpRow> out;
  for (const TcpRow& row : rows) {
    bool match = true;
    for (const auto& [field, want] : criteria) {
      // A negative index, or a field the row lacks, fails the row instead of indexing out of
      // range; empty criteria match every row.
      if (field < 0 || static_cast<size_t>(field) >= row.size() || row[field] != want) {
        match = false;
        break;
      }
    }
    if (match) out.push_back(row);
  }
  return out;
}

base::Result<std::string> ParseTcpTableAddress(std::string_view field) {
  size_t colon = field.find(':');
  std::string_view ip_hex = field.substr(0, colon);
  // 8 hex digits are an IPv4 address and 32 are an IPv6 one; a missing colon or any other length
  // is rejected.
  if (colon == std::string_view::npos || (ip_hex.size() != 8 && ip_hex.size() != 32)) {
    return base::Status::Error(fmt::format("invalid TCP table address {}", base::Quote(field)));
  }
  std::string_view port_hex = field.substr(colon + 1);
  // At most four hex digits keep the port within 16 bits: "6989" gives 0x6989 = 27017.
  if (port_hex.empty() || port_hex.size() > 4) {
    return base::Status::Error(fmt::format("invalid TCP table port {}", base::Quote(field)));
  }
  unsigned port = 0;
  for (char c : port_hex) {
    int v = HexValue(c);
    if (v < 0) {
      return base::Status::Error(fmt::format("invalid TCP table port {}", base::Quote(field)));
    }
    port = port << 4 | static_cast<unsigned>(v);
  }
  uint8_t raw[16] = {};
  for (size_t i = 0; i < ip_hex.size() / 2; ++i) {
    int hi = HexValue(ip_hex[2 * i]), lo = HexValue(ip_hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return base::Status::Error(fmt::format("invalid TCP table address {}", base::Quote(field)));
    }
    // Each 4-byte group is dumped as a host-order (little-endian) word.
    raw[(i / 4) * 4 + 3 - i % 4] = static_cast<uint8_t>(hi << 4 | lo);
  }
  net::IP ip = ip_hex.size() == 8 ? net::IP::V4(raw[0], raw[1], raw[2], raw[3]) : net::IP::V6(raw);
  return net::EndpointString(ip, static_cast<uint16_t>(port));
}

std::vector<TcpRow> GetListenSockets(int pid) {
  std::vector<TcpRow> listening =
      SelectSockets(GetProcessSocketData(pid), {{kTcpFieldState, std::string(kTcpStateListen)}});
  std::string fd_dir = fmt::format("/proc/{}/fd/", pid);
  DIR* dir = opendir(fd_dir.c_str());
  // Without the descriptor list no row can be tied to the process, so the listening rows found
  // above are discarded too.
  if (dir == nullptr) {
    log::Warnf("Error opening {}: {}", fd_dir, std::strerror(errno));
    return {};
  }
  std::vector<TcpRow> out;
  while (dirent* e = readdir(dir)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] == '.') continue;
    auto target = Readlink(fd_dir + e->d_name);
    std::string inode;
    // Descriptors that are not sockets, or whose link cannot be read, are skipped.
    if (!target.ok() || !ParseSocketInode(*target, inode)) continue;
    std::vector<TcpRow> rows = SelectSockets(listening, {{kTcpFieldInode, inode}});
    if (!rows.empty()) {
      log::Debugf("GLS pid {} has {} sockets matching inode {}", pid, rows.size(), inode);
    }
    // The row is kept only when its inode matches exactly one listening row; zero matches means
    // the socket is not listening.
    if (rows.size() != 1) continue;
    // The address is parsed only to reject rows whose local address cannot be decoded and to log
    // the binding; the returned row keeps the raw field.
    auto addr = ParseTcpTableAddress(rows[0][kTcpFieldLocalAddress]);
    if (!addr.ok()) {
      log::Debugf("GLS error parsing TCP address: {}", addr.error());
      continue;
    }
    log::Debugf("GLS pid {} socket binding for inode {}: '{}'", pid, inode, *addr);
    out.push_back(std::move(rows[0]));
  }
  closedir(dir);
  return out;
}

}  // namespace nb::host

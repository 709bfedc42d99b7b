/*
 * Sends each log line to the local system-log daemon over a Unix socket. Dial builds a writer and
 * connects it before returning it, so a writer it hands out already holds a socket. connect tries
 * each configured path with a datagram socket and then a stream socket, keeps the first that
 * connects, and records whether it is a stream. Write stamps the line with the priority, local
 * time, tag and process id and passes it to send; if that fails, Write reconnects once and sends
 * again.
 */
#include "log/syslog.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace nb::log {
namespace {

constexpr int kPriority = 6;  // informational, facility 0

int ConnectUnix(const std::string& path, int type) {
  sockaddr_un addr{};
  // A path that fills sun_path leaves no room for the terminating zero byte, so it is refused
  // rather than cut short.
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Dial(std::string tag, Options options) {
  std::unique_ptr<SyslogWriter> w(new SyslogWriter(std::move(tag), std::move(options)));
  if (base::Status s = w->connect(); !s.ok()) return s;
  return w;
}

SyslogWriter::~SyslogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status SyslogWriter::connect() {
  // Write also calls connect to retry, so the old descriptor is closed first. fd_ stays -1 if no
  // path connects, and send then reports that it is not connected.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  for (const std::string& path : options_.socket_paths) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      fd_ = ConnectUnix(path, type);
      if (fd_ >= 0) {
        stream_ = type == SOCK_STREAM;
        return base::Status::Ok();
      }
    }
  }
  return base::Status::Error("Unix syslog delivery error");
}

base::Status SyslogWriter::send(const std::string& message) {
  if (fd_ < 0) return base::Status::Error("syslog not connected");
  std::string framed = stream_ ? message + '\n' : message;
  std::string_view rest = framed;
  while (!rest.empty()) {
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Status::Error(fmt::format("syslog send: {}", std::strerror(errno)));
    }
    if (!stream_) break;  // a datagram goes whole or not at all
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return base::Status::Ok();
}

base::Status SyslogWriter::Write(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  std::string message = fmt::format("<{}>{} {}[{}]: {}", kPriority, stamp, tag_, getpid(), line);
  if (send(message).ok()) return base::Status::Ok();
  // The daemon may have restarted: reconnect once and try again.
  if (base::Status s = connect(); !s.ok()) return s;
  return send(message);
}

}  // namespace nb::log

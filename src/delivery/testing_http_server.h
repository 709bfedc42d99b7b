// A plain-HTTP stand-in for the monitoring API in tests: a real loopback
// socket served by one thread that records every request and answers from a
// script of replies (200 OK with no body once the script runs out).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/testing_peers.h"
#include "net/unique_fd.h"

namespace nb::delivery {

// Filled by HandleOne from one complete request and appended to requests_ in the order requests
// arrive, across all connections.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query
  std::map<std::string, std::string> headers;  // names in lower case; repeats joined by ", "
  std::string body;                            // as sent

  // The body, gunzipped when it was sent gzip-encoded.
  std::string Decoded() const {
    auto it = headers.find("content-encoding");
    // Only a content-encoding value of exactly "gzip" triggers inflation; any other value, or
    // none, returns the body unchanged.
    if (it == headers.end() || it->second != "gzip") return body;
    z_stream zs{};
    // A window-bits value of 15 + 16 makes zlib expect a gzip header and trailer rather than a raw
    // zlib stream.
    inflateInit2(&zs, 15 + 16);
    std::string out;
    char buf[4096];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());
    int rc = Z_OK;
    // inflate returns Z_OK while it makes progress and Z_STREAM_END once the trailer is read; a
    // truncated body ends with another code, so the loop stops and the result is "<bad gzip>".
    while (rc == Z_OK) {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      out.append(buf, sizeof buf - zs.avail_out);
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : "<bad gzip>";
  }
};

// Defaults to an empty 200 OK. HandleOne always adds a Content-Length line after the scripted
// headers.
struct ScriptedReply {
  int code = 200;
  std::string reason = "OK";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class TestingHttpServer {
 public:
  // The port is bound and the socket is listening before the serving thread starts, so port() and
  // BaseUri() hold a final value as soon as the constructor returns.
  TestingHttpServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    port_ = net::BindLoopback(listener_.get());
    ::listen(listener_.get(), 16);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestingHttpServer() {
    // Serve checks stop_ once per poll round of at most 20 ms, so the join waits about one round.
    stop_ = true;
    thread_.join();
  }

  int port() const { return port_; }
  std::string BaseUri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

  void Script(ScriptedReply r) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(r));
  }
  std::vector<RecordedRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits (up to 10 s) until at least n requests arrived.
  std::vector<RecordedRequest> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // After the 10 s time-out this returns whatever has arrived, which may be fewer than n
    // requests, so callers must check the size.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
    return requests_;
  }

 private:
  struct Conn {
    net::UniqueFd fd;
    std::string in;
  };

  // fds[i] pairs with conns[i - 1] for i >= 1. A connection accepted in this round is appended
  // after fds was built, so it is first polled in the next round. Dead connections are erased only
  // at the end of the round, which keeps the pairing intact.
  void Serve() {
    std::vector<Conn> conns;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
      for (auto& c : conns) fds.push_back({c.fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        conns.push_back(Conn{net::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)), ""});
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        Conn& c = conns[i - 1];
        char buf[65536];
        ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
        // At end of stream or on a read error, the connection is closed and any partial request
        // still in its buffer is dropped.
        if (n <= 0) {
          c.fd.Reset();
          continue;
        }
        c.in.append(buf, static_cast<size_t>(n));
        // A single read can hold several pipelined requests, and each is answered in order.
        while (HandleOne(c)) {
        }
      }
      std::erase_if(conns, [](const Conn& c) { return !c.fd.valid(); });
    }
  }

  // Answers one complete request from the connection's buffer, if there is one.
  bool HandleOne(Conn& c) {
    // Returns false while the head or body is incomplete, so the bytes stay in c.in until the next
    // read adds more.
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    RecordedRequest r;
    std::string head = c.in.substr(0, end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        size_t v = line.find_first_not_of(' ', colon + 1);
        std::string value = v == std::string::npos ? "" : line.substr(v);
        // Repeated headers are joined, so a duplicate shows.
        auto [it, fresh] = r.headers.emplace(name, value);
        if (!fresh) it->second += ", " + value;
      }
      pos = e + 2;
    }
    // Without content-length the body is taken as empty. Example: a head ending at offset 100 with
    // a content-length of 20 needs 124 buffered bytes.
    size_t body_len = r.headers.contains("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    if (c.in.size() < end + 4 + body_len) return false;
    r.body = c.in.substr(end + 4, body_len);
    c.in.erase(0, end + 4 + body_len);

    ScriptedReply reply;
    {
      std::lock_guard lock(mu_);
      // Replies are consumed in order, one per request. An empty script gives the default reply.
      if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      }
      requests_.push_back(std::move(r));
      cv_.notify_all();
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.code) + " " + reply.reason + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
    ::send(c.fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
    return true;
  }

  net::UniqueFd listener_;
  int port_ = 0;
  // Atomic because the destructor writes it on the test thread while Serve reads it on the server
  // thread.
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ScriptedReply> script_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace nb::delivery

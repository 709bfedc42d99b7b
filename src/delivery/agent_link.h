// The link to a sibling agent over a local stream socket: dials the socket,
// runs a set of conversations on each connection, reconnects when one asks
// for it, drops conversations that have finished for good, and stops
// everything on request.
//
// Connections are shut down (not closed) to stop the conversations using
// them, so a conversation blocked in a read or write returns at once; the
// descriptor is closed when the last user lets go of it. The link's state
// lives in one object shared by the link loop, its stop watcher and the
// conversation tasks, guarded by one lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/result.h"
#include "tick/clock.h"

namespace nb::delivery {

// A signal that any number of parties may close; only the first close counts.
class OnceSignal {
 public:
  explicit OnceSignal(std::string name) : name_(std::move(name)) {}
  void Close() {
    ++exiting_;
    ch_.Close();
  }
  bool Closed() const { return ch_.Closed(); }
  tick::SignalChan& Ch() { return ch_; }
  const std::string& Name() const { return name_; }

 private:
  tick::SignalChan ch_{0};
  std::atomic<int> exiting_{0};
  std::string name_;
};

// One connected stream socket.
class LinkConn {
 public:
  explicit LinkConn(int fd) : fd_(fd) {}
  ~LinkConn();
  LinkConn(const LinkConn&) = delete;
  LinkConn& operator=(const LinkConn&) = delete;

  // Writes all of `data` (never raises SIGPIPE).
  base::Status WriteAll(std::string_view data);
  // Reads exactly n bytes; "EOF" when the peer closed before the first byte.
  base::Status ReadFull(uint8_t* buf, size_t n);
  // Ends every read and write in progress or to come.
  void Shutdown();

 private:
  int fd_;
};

// What a conversation returns.
enum CommFuncExitcode : uint8_t {
  kCommReconnect = 0,  // the connection is bad: every conversation restarts on a new one
  kCommFinished = 1,   // this conversation is done for good; the others go on
  // Any other value stops the whole link.
};

// A conversation: runs on `conn` until it returns; `restart` is closed when it
// must stop using the connection.
using CommFunc = std::function<uint8_t(LinkConn& conn, OnceSignal& restart)>;

// Starts the link loop; the default is RunLinkLoop.
using LinkRunner = std::function<void(std::function<void()> loop)>;

// Runs `loop` on its own thread under the robust runner with the runner's
// default options (1 failure a second for at most 1 second, no stacks), not
// the agent's robust-task options.
void RunLinkLoop(std::function<void()> loop);

struct LinkHandles {
  // Close to stop the link.
  std::shared_ptr<OnceSignal> exit_request;
  // Closed when the link has stopped and every conversation has returned.
  std::shared_ptr<tick::SignalChan> exit_completed;
};

// Dials `path` (the connecting side; the listening side is not used by this
// agent). With a non-empty check-in name the task record of that name shows
// "Started", "Error" per failed dial, "OK" per connection, and the exit.
// Dials are retried every 250 ms; every 240th failure is logged.
LinkHandles ConnectAgents(std::string path, std::string checkin_name, bool active,
                          LinkRunner runner, std::vector<CommFunc> functions);

// The shortest equivalent slash-separated path: repeated "/" collapsed, "."
// and ".." resolved, no trailing "/" ("." for an empty result).
std::string CleanPath(std::string_view path);

// Replaces the first `placeholder` in `path` by `value`, joining the pieces as
// a cleaned slash-separated path; the path is unchanged when the placeholder
// is empty or absent.
std::string ReplacePathPart(std::string_view path, std::string_view placeholder,
                            std::string_view value);
std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths,
                                              std::string_view placeholder, std::string_view value);

}  // namespace nb::delivery

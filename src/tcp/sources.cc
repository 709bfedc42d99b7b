#include "tcp/sources.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/go_quote.h"
#include "capture/bpf.h"
#include "host/signal_queue.h"
#include "log/log.h"

extern char** environ;

namespace nb::tcp {

namespace {

SnifferResult SetupWithFilter(const capture::Netdevice& device,
                              std::shared_ptr<TcpPacketGenerator> source, const CaptureSettings& cs,
                              TcpConnectionHandlerFactory factory, bool* ipv6_issue) {
  base::Result<capture::ComposedBPF> bpf =
      capture::composeBPF(cs.vlanLevel, cs.vlanId, cs.subsampling, device, source->Datalink());
  if (!bpf.ok()) {
    source->Close();
    return bpf.status();
  }
  SnifferResult r = TcpConnectionSniffer::Setup(device.Name, source, bpf->filter, device.Binds,
                                                std::move(factory));
  if (!r.ok() && bpf->has_ipv6 && ipv6_issue != nullptr) *ipv6_issue = true;
  return r;
}

}  // namespace

SnifferResult NewTcpConnectionSniffer(const capture::Netdevice& device, int64_t buffer_size,
                                      int64_t snaplen, int timeout_ms, const CaptureSettings& cs,
                                      TcpConnectionHandlerFactory factory, bool* ipv6_issue) {
  base::Result<std::unique_ptr<capture::Pcap>> h =
      capture::CustomPcapOpenLive(device.Name, buffer_size, snaplen, false, timeout_ms);
  if (!h.ok()) {
    return SnifferResult::Error(fmt::format("Openlive({}) failed: {}", device.Name, h.error()));
  }
  auto source = std::make_shared<LibpcapTcpPacketGenerator>(std::move(*h));
  return SetupWithFilter(device, std::move(source), cs, std::move(factory), ipv6_issue);
}

namespace {

// A capture file or a helper's stream. Unlike a live device it ends, and its end says
// what it held: packets read, decoded, and refused per decoding status, so that a
// capture that yields nothing (a link type the decoder does not know, frames cut
// short) says why.
class FiniteTcpPacketGenerator final : public LibpcapTcpPacketGenerator {
 public:
  FiniteTcpPacketGenerator(std::unique_ptr<capture::Pcap> handle, std::string what,
                           std::function<void(const std::string&)> on_end)
      : LibpcapTcpPacketGenerator(std::move(handle)),
        what_(std::move(what)),
        on_end_(std::move(on_end)) {}

  void LoopWithCallbackAllocless(int count, capture::Pcap::Callback callback) override {
    LibpcapTcpPacketGenerator::LoopWithCallbackAllocless(count, std::move(callback));
    std::string line = Summary();
    log::Printf("{}", line);
    if (on_end_) on_end_(line);
  }

 private:
  std::string Summary() {
    capture::Pcap& h = handle();
    uint64_t failed = 0;
    std::string failures;
    for (int s = 1; s < capture::kPktDecodeStatusCount; ++s) {
      auto status = static_cast<capture::PktDecodeStatus>(s);
      uint32_t n = h.DecodeErrors(status);
      if (n == 0) continue;
      failed += n;
      failures += fmt::format("{}{} {}", failures.empty() ? "" : ", ", String(status), n);
    }
    const uint64_t read = h.PacketCount();
    return fmt::format("{} (link type {}) ended: {} packets read, {} decoded, decode failures: {}",
                       what_, h.Datalink(), read, read >= failed ? read - failed : 0,
                       failures.empty() ? "none" : failures);
  }

  const std::string what_;
  const std::function<void(const std::string&)> on_end_;
};

}  // namespace

SnifferResult NewTcpDumpSniffer(const std::string& file, const std::string& bindings,
                                const CaptureSettings& cs, TcpConnectionHandlerFactory factory) {
  base::Result<std::unique_ptr<capture::Pcap>> h = capture::Pcap::OpenOffline(file);
  if (!h.ok()) {
    return SnifferResult::Error(fmt::format("OpenOffline({},nil) failed: {}", file, h.error()));
  }
  auto source = std::make_shared<FiniteTcpPacketGenerator>(
      std::move(*h), "capture file " + base::Quote(file), cs.onInputEnd);
  capture::Netdevice device = capture::DenormalizeBindings(bindings, cs.supportIPv6, true,
                                                           std::string(capture::kTestDevice));
  return SetupWithFilter(device, std::move(source), cs, std::move(factory), nullptr);
}

namespace {

// The helper's standard error, line by line into our log: each line it writes is one
// line of ours, with our level and time stamp, never bytes spliced into other lines.
void ForwardHelperStderr(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      log::Printf("{}", pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) log::Printf("{}", pending);
  close(fd);
}

// The helper program's context. Cancelling it ends the context (Done is closed) and
// kills the helper unless it has already been reaped, so that a pid the system has
// handed to another process is never signalled.
class HelperContext {
 public:
  explicit HelperContext(pid_t pid) : pid_(pid) {}

  void Cancel() {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      cancelled_ = true;
      done_.Close();
    }
    if (!reaped_) kill(pid_, SIGKILL);
  }
  base::Chan<bool>& Done() { return done_; }

  // Waits for the helper to end, then reaps it: the wait status.
  int Wait() {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  const pid_t pid_;
  std::mutex mu_;
  bool cancelled_ = false;  // mu_
  bool reaped_ = false;     // mu_
  base::Chan<bool> done_{0};
};

std::string WaitStatusText(int status) {
  return WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                           : fmt::format("signal: {}", strsignal(WTERMSIG(status)));
}

}  // namespace

SnifferResult NewTcpDumpHelper(const std::string& helper_path, const std::string& bindings,
                               int64_t buffer_size, int64_t snaplen, const CaptureSettings& cs,
                               TcpConnectionHandlerFactory factory) {
  capture::Netdevice device = capture::DenormalizeBindings(bindings, cs.supportIPv6, true, "any");
  base::Result<capture::ComposedBPF> bpf = capture::composeBPF(
      cs.vlanLevel, cs.vlanId, cs.subsampling, device, capture::kLinkTypeLinuxSll);
  if (!bpf.ok()) return bpf.status();

  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    return SnifferResult::Error(fmt::format("error creating pipe: {}", std::strerror(errno)));
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close(out[0]);
    close(out[1]);
    return SnifferResult::Error(fmt::format("error creating pipe: {}", std::strerror(e)));
  }
  // The filter goes to the helper as one argument vector entry: no shell is involved.
  std::vector<std::string> args = {helper_path,
                                   "-i",
                                   "any",
                                   "-B",
                                   std::to_string(buffer_size / 1048576),
                                   "-s",
                                   std::to_string(snaplen),
                                   "-q",
                                   "-p",
                                   "-n",
                                   "-w",
                                   "-",
                                   "-f",
                                   bpf->filter};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, helper_path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Our copies of the write ends go at once, so that the helper's end is the end of
  // the stream for the capture loop.
  close(err[1]);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return SnifferResult::Error(
        fmt::format("Pcap Helper exec {} failed: {}", base::Quote(helper_path), std::strerror(rc)));
  }
  std::thread(ForwardHelperStderr, err[0]).detach();

  auto context = std::make_shared<HelperContext>(pid);
  auto exited = std::make_shared<base::Chan<bool>>(0);
  // The sniffer's end ends the helper. A helper that ends first does not end the
  // context: the sniffer then reads the end of its stream and stops.
  std::thread([exited, context] {
    bool v = false;
    bool ok = false;
    int which = base::Select({base::SelectCase::Recv(*exited, &v, &ok),
                              base::SelectCase::Recv(context->Done(), &v, &ok)});
    if (which == 0) {
      log::Printf("sniffer exited, killing helper");
      context->Cancel();
    } else {
      log::Printf("nb-dump exited");
    }
  }).detach();
  // The helper's own end stops the agent.
  std::thread([context] {
    std::string how = WaitStatusText(context->Wait());
    log::Printf("nb-dump finished with exit code: {}", how);
    host::SelfInterrupt();
  }).detach();

  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The capture handle reads a duplicate of the read end.
  base::Result<std::unique_ptr<capture::Pcap>> h = capture::Pcap::OpenOffline("", out[0]);
  close(out[0]);
  if (!h.ok()) {
    context->Cancel();
    return SnifferResult::Error(
        fmt::format("OpenOffline<{}> failed: {}", base::Quote(helper_path), h.error()));
  }
  auto sniffer = std::make_shared<TcpConnectionSniffer>(
      "helper",
      std::make_shared<FiniteTcpPacketGenerator>(std::move(*h), "helper stream", cs.onInputEnd),
      device.Binds, std::move(factory));
  sniffer->settings.exitedCh = exited;
  return sniffer;
}

}  // namespace nb::tcp

#include "tcp/sources.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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
                              std::shared_ptr<TcpPacketGenerator> source,
                              const CaptureSettings& cs, TcpConnectionHandlerFactory factory,
                              bool* ipv6_issue) {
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

SnifferResult NewTcpConnectionSniffer(const capture::Netdevice& device, int buffer_size,
                                      int snaplen, int timeout_ms, const CaptureSettings& cs,
                                      TcpConnectionHandlerFactory factory, bool* ipv6_issue) {
  base::Result<std::unique_ptr<capture::Pcap>> h =
      capture::CustomPcapOpenLive(device.Name, buffer_size, snaplen, false, timeout_ms);
  if (!h.ok()) {
    return SnifferResult::Error(fmt::format("Openlive({}) failed: {}", device.Name, h.error()));
  }
  auto source = std::make_shared<LibpcapTcpPacketGenerator>(std::move(*h));
  return SetupWithFilter(device, std::move(source), cs, std::move(factory), ipv6_issue);
}

SnifferResult NewTcpDumpSniffer(const std::string& file, const std::string& bindings,
                                const CaptureSettings& cs, TcpConnectionHandlerFactory factory) {
  base::Result<std::unique_ptr<capture::Pcap>> h = capture::Pcap::OpenOffline(file);
  if (!h.ok()) {
    return SnifferResult::Error(fmt::format("OpenOffline({},nil) failed: {}", file, h.error()));
  }
  auto source = std::make_shared<LibpcapTcpPacketGenerator>(std::move(*h));
  capture::Netdevice device = capture::DenormalizeBindings(
      bindings, cs.supportIPv6, true, std::string(capture::kTestDevice));
  return SetupWithFilter(device, std::move(source), cs, std::move(factory), nullptr);
}

namespace {

// The helper's standard error, line by line into our log.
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

}  // namespace

SnifferResult NewTcpDumpHelper(const std::string& helper_path, const std::string& bindings,
                               int buffer_size, int snaplen, const CaptureSettings& cs,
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
    return SnifferResult::Error(fmt::format("Pcap Helper exec {} failed: {}",
                                            base::Quote(helper_path), std::strerror(rc)));
  }
  std::thread(ForwardHelperStderr, err[0]).detach();

  auto exited = std::make_shared<base::Chan<bool>>(0);
  auto helper_done = std::make_shared<base::Chan<bool>>(0);
  // Ends the helper when the sniffer stops.
  std::thread([exited, helper_done, pid] {
    bool v = false;
    bool ok = false;
    int which = base::Select({base::SelectCase::Recv(*exited, &v, &ok),
                              base::SelectCase::Recv(*helper_done, &v, &ok)});
    if (which == 0) {
      log::Printf("sniffer exited, killing helper");
      kill(pid, SIGKILL);
    } else {
      log::Printf("nb-dump exited");
    }
  }).detach();
  // The helper's own end stops the agent.
  std::thread([helper_done, pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string how = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                        : fmt::format("signal: {}", strsignal(WTERMSIG(status)));
    log::Printf("nb-dump finished with exit code: {}", how);
    host::SelfInterrupt();
    helper_done->Close();
  }).detach();

  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The capture handle reads a duplicate of the read end.
  base::Result<std::unique_ptr<capture::Pcap>> h = capture::Pcap::OpenOffline("", out[0]);
  close(out[0]);
  if (!h.ok()) {
    exited->Close();  // ends the helper
    return SnifferResult::Error(
        fmt::format("OpenOffline<{}> failed: {}", base::Quote(helper_path), h.error()));
  }
  auto sniffer = std::make_shared<TcpConnectionSniffer>(
      "helper", std::make_shared<LibpcapTcpPacketGenerator>(std::move(*h)), device.Binds,
      std::move(factory));
  sniffer->settings.exitedCh = exited;
  return sniffer;
}

}  // namespace nb::tcp

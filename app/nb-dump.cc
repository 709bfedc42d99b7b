// nb-dump: the capture helper. It runs with capture privileges (for instance
// only cap_net_raw as a file capability) so that the agent does not need
// them: it captures with libpcap and writes a capture stream (the capture
// file format) to its standard output, which the agent reads through a pipe.
//
//   nb-dump -i DEVICE [-B MiB] [-s SNAPLEN] [-q] [-p] [-n] -w - [-f FILTER]
//
// On "any" it asks for the Linux cooked link type (DLT_LINUX_SLL) that the
// agent decodes, not the newer LINUX_SLL2. It ends when its reader goes away
// (a failed write), on SIGTERM, SIGINT or SIGHUP, or when its parent dies.
//
// -B (whole MiB) and -s take what libpcap takes: -s 0 or above 262144 is libpcap's
// maximum snapshot length, as in the agent's own live capture.
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "capture/libpcap_int.h"

namespace {

struct Args {
  std::string device;
  int64_t buffer_mib = 0;  // 0: libpcap's default
  int64_t snaplen = 262144;
  bool promiscuous = true;
  std::string output;
  std::string filter;
};

volatile sig_atomic_t g_stop = 0;

void Stop(int) { g_stop = 1; }

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "nb-dump: %s\nusage: nb-dump -i DEVICE [-B MiB] [-s SNAPLEN] [-q] [-p] [-n] "
               "-w - [-f FILTER]\n",
               why);
  std::exit(2);
}

[[noreturn]] void Fail(const char* what, const char* detail) {
  std::fprintf(stderr, "nb-dump: %s: %s\n", what, detail);
  std::exit(1);
}

int64_t Number(const char* text, int64_t lo, int64_t hi, const char* what) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno == ERANGE || v < lo || v > hi) Usage(what);
  return v;
}

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string_view opt = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage("option needs a value");
      return argv[++i];
    };
    if (opt == "-i") {
      a.device = value();
    } else if (opt == "-B") {
      a.buffer_mib = Number(value(), 0, INT64_MAX / 1048576, "bad buffer size");
    } else if (opt == "-s") {
      a.snaplen = Number(value(), INT64_MIN, INT64_MAX, "bad snapshot length");
    } else if (opt == "-p") {
      a.promiscuous = false;
    } else if (opt == "-q" || opt == "-n") {
      // Quiet and no name resolution: this program prints nothing and
      // resolves nothing anyway.
    } else if (opt == "-w") {
      a.output = value();
    } else if (opt == "-f") {
      a.filter = value();
    } else {
      Usage("unknown option");
    }
  }
  if (a.device.empty()) Usage("no device (-i)");
  if (a.output != "-") Usage("only -w - (standard output) is supported");
  return a;
}

void Check(pcap_t* p, int rc, const char* what) {
  if (rc < 0) Fail(what, pcap_geterr(p));
  if (rc > 0) std::fprintf(stderr, "nb-dump: %s: %s\n", what, pcap_statustostr(rc));
}

}  // namespace

int main(int argc, char** argv) {
  Args a = Parse(argc, argv);
  // Never outlive the agent that reads us. A parent that died before the death signal
  // was armed shows as a changed parent pid; pid 1 as the parent is no such sign, since
  // the agent may be a container's init.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;

  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_create(a.device.c_str(), err);
  if (p == nullptr) Fail("pcap_create", err);
  Check(p, pcap_set_snaplen(p, nb::capture::LibpcapInt(a.snaplen)), "pcap_set_snaplen");
  Check(p, pcap_set_promisc(p, a.promiscuous ? 1 : 0), "pcap_set_promisc");
  if (a.buffer_mib > 0) {
    Check(p, pcap_set_buffer_size(p, nb::capture::LibpcapInt(a.buffer_mib * 1048576)),
          "pcap_set_buffer_size");
  }
  // Packets reach the agent as they come, not in buffer-sized bursts.
  Check(p, pcap_set_immediate_mode(p, 1), "pcap_set_immediate_mode");
  Check(p, pcap_activate(p), "pcap_activate");
  if (a.device == "any") Check(p, pcap_set_datalink(p, DLT_LINUX_SLL), "pcap_set_datalink");
  if (!a.filter.empty()) {
    bpf_program prog{};
    if (pcap_compile(p, &prog, a.filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) < 0) {
      Fail("pcap_compile", pcap_geterr(p));
    }
    Check(p, pcap_setfilter(p, &prog), "pcap_setfilter");
    pcap_freecode(&prog);
  }
  pcap_dumper_t* out = pcap_dump_fopen(p, stdout);
  if (out == nullptr) Fail("pcap_dump_fopen", pcap_geterr(p));
  if (pcap_dump_flush(out) != 0) return 1;  // the reader sees the header at once

  // The loop waits in ppoll with the stop signals unblocked only there, so a
  // signal is never lost between a check and the wait. It also watches its
  // standard output: a pipe whose reader has gone reports an error there, so the
  // helper ends with the agent even when no packet comes to fail a write.
  struct sigaction sa {};
  sa.sa_handler = Stop;
  sigemptyset(&sa.sa_mask);
  sigset_t stops, waiting;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    sigaction(sig, &sa, nullptr);
    sigaddset(&stops, sig);
  }
  sigprocmask(SIG_BLOCK, &stops, &waiting);
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGINT);
  sigdelset(&waiting, SIGHUP);
  signal(SIGPIPE, SIG_IGN);  // a gone reader shows as a failed flush
  if (pcap_setnonblock(p, 1, err) != 0) Fail("pcap_setnonblock", err);
  const int capture_fd = pcap_get_selectable_fd(p);
  if (capture_fd < 0) Fail("pcap_get_selectable_fd", "no selectable descriptor");

  int status = 0;
  while (g_stop == 0) {
    pollfd fds[2] = {{capture_fd, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    if (ppoll(fds, 2, nullptr, &waiting) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "nb-dump: poll: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
    if ((fds[1].revents & (POLLERR | POLLHUP)) != 0) break;  // the reader is gone
    int n = pcap_dispatch(p, -1, pcap_dump, reinterpret_cast<u_char*>(out));
    if (n < 0) {
      std::fprintf(stderr, "nb-dump: capture: %s\n", pcap_geterr(p));
      status = 1;
      break;
    }
    if (n > 0 && pcap_dump_flush(out) != 0) break;
  }
  pcap_dump_close(out);
  pcap_close(p);
  return status;
}

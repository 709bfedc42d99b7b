#include "tcp/sources.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing_wait.h"
#include "capture/test_frames.h"
#include "log/log.h"

namespace nb::tcp {
namespace {

namespace fs = std::filesystem;
using capture::testing::FrameSpec;

// A Linux cooked capture v2 header (20 bytes, link type 276): what `tcpdump -i any`
// writes nowadays, and a link type the decoder does not take.
constexpr int kLinkTypeLinuxSll2 = 276;
std::vector<uint8_t> Sll2Frame(const FrameSpec& ip_spec) {
  FrameSpec s = ip_spec;
  s.link_type = capture::kLinkTypeNull;
  std::vector<uint8_t> bsd = capture::testing::BuildFrame(s);
  std::vector<uint8_t> f;
  capture::testing::PutBE16(f, 0x0800);  // protocol: IPv4
  capture::testing::PutBE16(f, 0);       // reserved
  capture::testing::PutBE32(f, 1);       // interface index
  capture::testing::PutBE16(f, 772);     // ARPHRD_LOOPBACK
  f.push_back(0);                        // packet type: to us
  f.push_back(6);                        // address length
  for (int i = 0; i < 8; ++i) f.push_back(0);
  f.insert(f.end(), bsd.begin() + 4, bsd.end());  // the IP packet after the BSD header
  return f;
}

struct Record {
  std::vector<uint8_t> bytes;
  uint32_t wire_len = 0;  // 0: as captured
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tcp_sources_testXXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void WriteCapture(const std::string& path, int link_type, const std::vector<Record>& records) {
  pcap_t* dead = pcap_open_dead(link_type, 65535);
  pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
  for (const Record& r : records) {
    pcap_pkthdr h{};
    h.ts.tv_sec = 1700000000;
    h.caplen = static_cast<bpf_u_int32>(r.bytes.size());
    h.len = r.wire_len != 0 ? r.wire_len : h.caplen;
    pcap_dump(reinterpret_cast<u_char*>(d), &h, r.bytes.data());
  }
  pcap_dump_close(d);
  pcap_close(dead);
}

std::vector<uint8_t> Ethernet(uint16_t sport, uint32_t seq) {
  FrameSpec s;
  s.sport = sport;
  s.seq = seq;
  s.payload.assign(16, 'q');
  return capture::testing::BuildFrame(s);
}

// Takes every turn whole without looking at it.
class Discard : public TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnReset() override {}
  DecoderResponse OnRequest(Time, TcpReader*) override { return DecoderResponse::kDone; }
  DecoderResponse OnResponse(Time, TcpReader*) override { return DecoderResponse::kDone; }
};

TcpConnectionHandlerFactory NoDecoder() {
  return [](const ConnectionInfo&) { return std::make_unique<Discard>(); };
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The log goes to a file for the life of the object, so that lines that other threads
// write later can be waited for.
class LogFile {
 public:
  explicit LogFile(std::string path) : path_(std::move(path)) {
    EXPECT_TRUE(log::UseLogfile(path_, {}).ok());
  }
  ~LogFile() { log::UseStderr(); }
  std::string Text() const { return ReadAll(path_); }
  // True once `text` is in the log; false after 10 s without it.
  bool WaitFor(const std::string& text) const {
    return base::WaitUntil([&] { return Text().find(text) != std::string::npos; });
  }

 private:
  std::string path_;
};

TEST(CaptureFileSource, EndOfFileSaysWhatWasDecoded) {
  FrameSpec ip;
  ip.payload.assign(16, 'q');
  const std::vector<uint8_t> cut = Ethernet(40002, 100);
  struct Case {
    const char* name;
    int link_type;
    std::vector<Record> records;
    std::string counts;
  };
  const std::vector<Case> cases = {
      {"ethernet",
       DLT_EN10MB,
       {{Ethernet(40001, 1)}, {Ethernet(40001, 17)}},
       "(link type 1) ended: 2 packets read, 2 decoded, decode failures: none"},
      {"tcpdump -i any (linux cooked v2)",
       kLinkTypeLinuxSll2,
       {{Sll2Frame(ip)}, {Sll2Frame(ip)}},
       "(link type 276) ended: 2 packets read, 0 decoded, decode failures: unkdlt 2"},
      {"frames cut by the snapshot length",
       DLT_EN10MB,
       {{Ethernet(40001, 1)}, {cut, 1500}, {cut, 1500}},
       "(link type 1) ended: 3 packets read, 1 decoded, decode failures: short 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "capture.pcap";
    WriteCapture(path, c.link_type, c.records);
    std::vector<std::string> reported;
    CaptureSettings cs;
    cs.onInputEnd = [&](const std::string& line) { reported.push_back(line); };
    LogFile log(dir / "log");
    SnifferResult s = NewTcpDumpSniffer(path, "10.0.0.5:27017", cs, NoDecoder());
    ASSERT_TRUE(s.ok()) << s.error();
    (*s)->Run(100);
    const std::string want = "capture file \"" + path + "\" " + c.counts;
    EXPECT_EQ(reported, std::vector<std::string>{want});
    EXPECT_NE(log.Text().find("[INFO] pid[" + std::to_string(getpid()) + "] " + want + "\n"),
              std::string::npos)
        << log.Text();
  }
}

// A shell script standing in for the helper program.
std::string WriteHelper(const TempDir& dir, const std::string& body) {
  const std::string path = dir / "helper";
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0700);
  return path;
}

TEST(HelperSource, CommandLineCarriesSizesInFull) {
  struct Case {
    int64_t buffer_size, snaplen;
    std::string sizes;
  };
  const std::vector<Case> cases = {
      {33554432, 65552, "-B 32 -s 65552"},
      // Beyond 32 bits, and a snapshot length of 0 (libpcap's maximum), as live capture
      // takes them.
      {int64_t{5} << 30, 0, "-B 5120 -s 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizes);
    TempDir dir;
    const std::string args = dir / "args";
    // Records its arguments and writes no stream: opening the stream fails.
    const std::string helper = WriteHelper(dir, "echo \"$@\" > " + args);
    LogFile log(dir / "log");
    SnifferResult s =
        NewTcpDumpHelper(helper, "10.0.0.5:27017", c.buffer_size, c.snaplen, {}, NoDecoder());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("OpenOffline<\"" + helper + "\"> failed: ", 0), 0u) << s.error();
    EXPECT_EQ(ReadAll(args).rfind("-i any " + c.sizes + " -q -p -n -w - -f ", 0), 0u)
        << ReadAll(args);
    // Cancelled, the helper's context ends.
    EXPECT_TRUE(log.WaitFor("nb-dump exited")) << log.Text();
  }
}

TEST(HelperSource, HelperAndSnifferEndEachOther) {
  const std::string pid = "[INFO] pid[" + std::to_string(getpid()) + "] ";
  struct Case {
    const char* name;
    std::string script;  // after writing the capture stream
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      // The helper ends first: the sniffer reads the end of the stream and stops; the
      // context did not end, so there is no "nb-dump exited".
      {"helper ends",
       "printf 'first line\\nsecond line\\nno line end' >&2\nexit 3",
       {"first line", "second line", "no line end",
        "nb-dump finished with exit code: exit status 3", "sniffer exited, killing helper"}},
      // The stream ends while the helper lives on: the sniffer's end kills it.
      {"sniffer ends",
       "exec 1>&-\nexec sleep 100",
       {"sniffer exited, killing helper", "nb-dump finished with exit code: signal: Killed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string stream = dir / "stream.pcap";
    WriteCapture(stream, DLT_EN10MB, {{Ethernet(40001, 1)}, {Ethernet(40001, 17)}});
    const std::string helper = WriteHelper(dir, "cat " + stream + "\n" + c.script);
    LogFile log(dir / "log");
    SnifferResult s = NewTcpDumpHelper(helper, "10.0.0.5:27017", 8388608, 65552, {}, NoDecoder());
    ASSERT_TRUE(s.ok()) << s.error();
    (*s)->Run(100);
    ASSERT_TRUE(log.WaitFor(pid + c.lines.back() + "\n")) << log.Text();
    const std::string text = log.Text();
    for (const std::string& line : c.lines) {
      EXPECT_NE(text.find(pid + line + "\n"), std::string::npos) << line << "\n" << text;
    }
    EXPECT_NE(text.find(pid + "helper stream (link type 1) ended: 2 packets read, 2 decoded, "
                              "decode failures: none\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("nb-dump exited"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace nb::tcp

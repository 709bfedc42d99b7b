// The API client and HTTPS transport against real peers: a TLS stand-in for
// the monitoring API with a CA made for the test, tinyproxy for HTTP CONNECT
// and microsocks for SOCKS5.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <zlib.h>

#include "delivery/api_client.h"
#include "net/embedded_roots.h"
#include "net/testing_peers.h"
#include "net/transport.h"

namespace nb {
namespace {

using nlohmann::json;

// Decodes a gzip body in one inflate call: window bits 15 + 16 select the gzip wrapper, output
// goes into a 64 KiB buffer, and the string is cut to total_out.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Turns each pair of hex digits into one byte; the loop condition stops before a lone trailing
// digit.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Scopes proxy settings: the constructor clears every proxy variable before setting the given
// ones, and the destructor clears them again, so each block sees only what it lists.
class EnvVars {
 public:
  EnvVars(std::initializer_list<std::pair<const char*, std::string>> vars) {
    Clear();
    for (const auto& [k, v] : vars) ::setenv(k, v.c_str(), 1);
  }
  ~EnvVars() { Clear(); }

 private:
  static void Clear() {
    for (const char* n : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                          "no_proxy", "ALL_PROXY", "all_proxy", "SOCKS_SERVER"}) {
      ::unsetenv(n);
    }
  }
};

class HttpsApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/nb-https-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string cmd =
        "cd " + dir_ +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.crt -days 2 -subj /CN=nb-test-ca"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout srv.key -out srv.csr -subj /CN=localhost"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > san.ext"
        " && openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
        " -out srv.crt -days 2 -extfile san.ext) >/dev/null 2>&1";
    // The opening parenthesis is added here to match the closing one inside the command, so the
    // redirect silences the whole subshell; a nonzero exit fails the suite setup.
    ASSERT_EQ(std::system(("(" + cmd).c_str()), 0);
    port_ = net::FreePort();
    stub_ = new net::ChildProcess({"/usr/bin/python3", NB_SOURCE_DIR "/tests/e2e/harness.py",
                                   "--https-api", dir_ + "/srv.crt", dir_ + "/srv.key",
                                   dir_ + "/requests.jsonl", std::to_string(port_)});
    // Tests begin only once the harness server accepts connections.
    ASSERT_TRUE(net::WaitForPort(port_));
  }
  static void TearDownTestSuite() {
    delete stub_;
    std::system(("rm -rf " + dir_).c_str());
  }
  // Removing the request log before each test makes Recorded count only that test's requests.
  void SetUp() override { std::remove((dir_ + "/requests.jsonl").c_str()); }

  // Both hosts are in the certificate's subjectAltName, so either passes the name check once the
  // CA is trusted.
  static std::string Uri(const std::string& host = "127.0.0.1") {
    return "https://" + host + ":" + std::to_string(port_) + "/api";
  }
  static std::shared_ptr<net::Transport> MakeTransport(const std::string& proxy, bool skip,
                                                       bool embedded = false) {
    // Passes proxy, embedded and skip in that order. The server's certificate chains only to the
    // test CA, so tests not about trust pass skip as true.
    auto t = net::Transport::Make({proxy, embedded, skip});
    EXPECT_TRUE(t.ok()) << t.error();
    // On failure the test is marked failed and null is returned.
    return t.ok() ? *t : nullptr;
  }
  static std::vector<json> Recorded() {
    std::vector<json> out;
    std::ifstream in(dir_ + "/requests.jsonl");
    // The harness writes one JSON object per request line.
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Starts tinyproxy on a free port; its log goes to <dir>/tinyproxy-<port>.log.
  static std::unique_ptr<net::ChildProcess> StartTinyproxy(int& port, const std::string& extra = "") {
    port = net::FreePort();
    std::string conf = dir_ + "/tinyproxy-" + std::to_string(port) + ".conf";
    // LogLevel Connect makes tinyproxy log each CONNECT, which TinyproxyLog lets tests look for;
    // any extra lines are appended to the config.
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << dir_
                        << "/tinyproxy-" << port << ".log\"\nLogLevel Connect\nMaxClients 8\n"
                        << extra;
    auto p = std::make_unique<net::ChildProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf});
    EXPECT_TRUE(net::WaitForPort(port));
    return p;
  }
  static std::string TinyproxyLog(int port) {
    std::ifstream in(dir_ + "/tinyproxy-" + std::to_string(port) + ".log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static inline std::string dir_;
  static inline int port_ = 0;
  static inline net::ChildProcess* stub_ = nullptr;
};

TEST_F(HttpsApi, CheckInOverTlsWithGzipBodyAndBearerToken) {
  delivery::ApiClient api(Uri(), "tok-abc", MakeTransport("", /*skip=*/true));
  ASSERT_TRUE(api.CheckIn(7, "nb-docdb-query", {1, "1.8.429", 2, "sha", 3, {}}).ok());
  auto cfg = api.GetConfig(7, "nb-docdb-query");
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_EQ(cfg->at("debug"), "true");
  auto rec = Recorded();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0]["method"], "POST");
  EXPECT_EQ(rec[0]["path"], "/api/v2/hosts/7/agents/nb-docdb-query/checkin");
  EXPECT_EQ(rec[0]["headers"]["authorization"], "Bearer tok-abc");
  EXPECT_EQ(rec[0]["headers"]["content-encoding"], "gzip");
  // The harness records the raw body as hex. It is decoded, gunzipped, then parsed without
  // exceptions, so a bad body fails the field check instead of throwing.
  json body = json::parse(Gunzip(FromHex(rec[0]["body_hex"])), nullptr, false);
  EXPECT_EQ(body["version"], "1.8.429");
  EXPECT_EQ(rec[1]["method"], "GET");
}

TEST_F(HttpsApi, UntrustedCertificateIsRefusedUnlessChecksAreSkipped) {
  // Neither the system roots nor the embedded ones hold the test CA, so both must refuse with a
  // certificate error.
  for (bool embedded : {false, true}) {
    delivery::ApiClient api(Uri(), "t", MakeTransport("", false, embedded));
    auto s = api.CheckIn(1, "a", {});
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find("certificate"), std::string::npos) << s.message();
  }
  // A refused handshake never reaches the harness, so nothing is recorded.
  EXPECT_TRUE(Recorded().empty());
  // Checks that the embedded roots bundle is present and not trivially small.
  EXPECT_GT(net::EmbeddedRootsPem().size(), 10000u);
}

TEST_F(HttpsApi, CertificateFileAndDirectoryFromTheEnvironment) {
  // The private CA that signed the stand-in's certificate, as a file and as
  // a hashed directory the way OpenSSL looks certificates up.
  const std::string ca_dir = dir_ + "/ca-dir";
  ASSERT_EQ(std::system(("mkdir -p " + ca_dir + " && cp " + dir_ + "/ca.crt " + ca_dir +
                         " && openssl rehash " + ca_dir + " >/dev/null 2>&1")
                            .c_str()),
            0);
  struct Case {
    const char* variable;
    std::string value;
    bool embedded;  // override-os-certs: only the built-in roots count
    bool trusted;
  } cases[] = {
      {"SSL_CERT_FILE", dir_ + "/ca.crt", false, true},
      {"SSL_CERT_DIR", ca_dir, false, true},
      {"SSL_CERT_FILE", dir_ + "/ca.crt", true, false},
      {"SSL_CERT_DIR", ca_dir, true, false},
      // The named file replaces the default bundle: the system's roots, which
      // do not hold the private CA, are not added back.
      {"SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", false, false},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    ::setenv(c.variable, c.value.c_str(), 1);
    // The variable is read when the transport is made, so it is set only for this call and removed
    // right after.
    auto t = MakeTransport("", false, c.embedded);
    ::unsetenv(c.variable);
    delivery::ApiClient api(Uri("localhost"), "t", t);
    auto s = api.CreateEvent({});
    EXPECT_EQ(s.ok(), c.trusted) << c.variable << "=" << c.value << " embedded=" << c.embedded
                                 << ": " << s.message();
    if (!c.trusted) {
      EXPECT_NE(s.message().find("certificate"), std::string::npos) << s.message();
    }
    // Only trusted cases reach the harness, which the final count checks.
    sent += c.trusted ? 1 : 0;
  }
  EXPECT_EQ(Recorded().size(), sent);
}

TEST_F(HttpsApi, HttpProxyTunnelsWithConnect) {
  int pport = 0;
  auto proxy = StartTinyproxy(pport);
  std::string purl = "http://127.0.0.1:" + std::to_string(pport);
  auto t = MakeTransport(purl, true);
  delivery::ApiClient api(Uri("localhost"), "t", t);
  ASSERT_TRUE(api.CreateEvent({}).ok());
  EXPECT_EQ(Recorded().size(), 1u);
  // tinyproxy logs the tunnel request, which shows the call went through the proxy and not
  // straight to the API.
  EXPECT_NE(TinyproxyLog(pport).find("CONNECT"), std::string::npos);
  // The link-local metadata range never goes through the proxy.
  EXPECT_EQ(t->HttpProxyFor("http://169.254.169.254/latest/meta-data"), "");
  EXPECT_EQ(t->HttpProxyFor(Uri()), purl);
}

TEST_F(HttpsApi, HttpProxyRefusalIsAnError) {
  int pport = 0;
  // ConnectPort 443 limits CONNECT to port 443; the harness listens elsewhere, so tinyproxy
  // refuses with 403.
  auto proxy = StartTinyproxy(pport, "ConnectPort 443\n");
  delivery::ApiClient api(Uri(), "t", MakeTransport("http://127.0.0.1:" + std::to_string(pport), true));
  auto s = api.CreateEvent({});
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("403"), std::string::npos) << s.message();
  // The refused tunnel never reaches the harness.
  EXPECT_TRUE(Recorded().empty());
}

TEST_F(HttpsApi, AutoTakesHttpsProxyAndNoProxyFromTheEnvironment) {
  int pport = 0;
  auto proxy = StartTinyproxy(pport);
  std::string purl = "http://127.0.0.1:" + std::to_string(pport);
  {
    EnvVars env({{"HTTPS_PROXY", purl}});
    delivery::ApiClient api(Uri("localhost"), "t", MakeTransport("auto", true));
    ASSERT_TRUE(api.CreateEvent({}).ok());
    // The CONNECT names localhost, the host in the API URI.
    EXPECT_NE(TinyproxyLog(pport).find("CONNECT localhost"), std::string::npos);
  }
  {
    // A dead proxy that NO_PROXY bypasses.
    EnvVars env({{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(net::FreePort())},
                 {"NO_PROXY", "127.0.0.1"}});
    // Success shows the direct path was taken: nothing listens on the proxy's port, so going
    // through it would fail.
    delivery::ApiClient api(Uri(), "t", MakeTransport("auto", true));
    ASSERT_TRUE(api.CreateEvent({}).ok());
  }
  EXPECT_EQ(Recorded().size(), 2u);
}

TEST_F(HttpsApi, Socks5ProxyOpensEveryConnection) {
  int sport = net::FreePort();
  // With -u and -P, microsocks requires username and password authentication.
  net::ChildProcess socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(sport), "-u",
                           "alice", "-P", "pw"});
  ASSERT_TRUE(net::WaitForPort(sport));
  std::string base = "127.0.0.1:" + std::to_string(sport);
  {
    // The host name goes to the proxy, which resolves it.
    delivery::ApiClient api(Uri("localhost"), "t",
                            MakeTransport("socks5://alice:pw@" + base, true));
    auto s = api.CreateEvent({});
    ASSERT_TRUE(s.ok()) << s.message();
  }
  {
    EnvVars env({{"ALL_PROXY", "socks5://alice:pw@" + base}});
    delivery::ApiClient api(Uri(), "t", MakeTransport("auto", true));
    ASSERT_TRUE(api.CreateEvent({}).ok());
  }
  {
    // A wrong password must surface as the proxy's rejection, with the proxy's address in the
    // message.
    EnvVars env({{"ALL_PROXY", "socks5://alice:wrong@" + base}});
    delivery::ApiClient api(Uri(), "t", MakeTransport("auto", true));
    auto s = api.CreateEvent({});
    EXPECT_NE(s.message().find("proxy: SOCKS5 proxy at " + base + " rejected username/password"),
              std::string::npos)
        << s.message();
  }
  {
    // NO_PROXY sends the API host directly, past the (wrong) SOCKS proxy.
    EnvVars env({{"ALL_PROXY", "socks5://alice:wrong@" + base}, {"NO_PROXY", "127.0.0.0/8"}});
    delivery::ApiClient api(Uri(), "t", MakeTransport("auto", true));
    ASSERT_TRUE(api.CreateEvent({}).ok());
  }
  // Three calls succeed; the rejected one never arrives.
  EXPECT_EQ(Recorded().size(), 3u);
}

TEST(TransportSetup, ProxyUriErrors) {
  struct Case {
    std::string uri, error;
  } cases[] = {
      {"ftp://proxy:21", "unknown scheme ftp"},
      {"socks5://proxy:0", "proxy: invalid port in proxy:0"},
      {"://x", "parse \"://x\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    // The status message is compared exactly.
    EXPECT_EQ(net::NetSetup(c.uri, false, false).message(), c.error) << c.uri;
  }
  EXPECT_TRUE(net::NetSetup("http://proxy:3128", false, false).ok());
  // A successful setup with a proxy shows in the default transport.
  EXPECT_EQ(net::DefaultTransport()->HttpProxyFor("https://api.example/x"), "http://proxy:3128");
  EXPECT_TRUE(net::NetSetup("", false, false).ok());
}

TEST(TransportTimeouts, SilentServerTimesOutAwaitingHeaders) {
  // The kernel completes the connection and takes the request; nobody answers.
  net::UniqueFd silent(::socket(AF_INET, SOCK_STREAM, 0));
  const int port = net::BindLoopback(silent.get());
  ASSERT_GT(port, 0);
  // The socket listens but never accepts: the connection completes in the kernel backlog and the
  // request is buffered, so only the header timeout can end the call.
  ASSERT_EQ(::listen(silent.get(), 4), 0);
  net::TransportOptions opts;
  // A short timeout keeps the test fast; the error must carry the exact timeout text checked
  // below.
  opts.response_header_timeout = std::chrono::milliseconds(300);
  auto t = net::Transport::Make(opts);
  ASSERT_TRUE(t.ok());
  delivery::ApiClient api("http://127.0.0.1:" + std::to_string(port) + "/api", "t",
                          *t);
  auto s = api.CheckIn(1, "a", {});
  EXPECT_NE(s.message().find("net/http: timeout awaiting response headers"), std::string::npos)
      << s.message();
}

}  // namespace
}  // namespace nb

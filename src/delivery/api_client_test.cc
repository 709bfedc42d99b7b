/*
 * Exercises ApiClient end to end against a TestingHttpServer that records each request and answers
 * with scripted replies. The fixture's client targets the server's base URI, so every target
 * begins "/api/v2", and uses a fixed token so headers compare exactly. Tests cover each
 * operation's method, target, headers and decoded body, UTF-8 replacement, status and redirect
 * errors, dry-run, config reply checks, byte accounting, query escaping, raw bodies and replies,
 * and keeping the token out of transport errors.
 */
#include "delivery/api_client.h"

#include <gtest/gtest.h>

#include <functional>

#include "delivery/testing_http_server.h"

namespace nb::delivery {
namespace {

using nlohmann::json;

class ApiClientTest : public ::testing::Test {
 protected:
  TestingHttpServer server_;
  // Declared after server_, so the server exists before the client is built from its URI and
  // outlives the client.
  ApiClient client_{server_.BaseUri(), "tok-123"};
};

TEST_F(ApiClientTest, EveryOperationSendsItsMethodPathAndGzipBody) {
  status::AgentTaskStatus task{"Pcap", "OK", "", 5};
  // Each case pairs an operation with the method, target and JSON body the server must see; bodies
  // are compared after gzip decoding.
  struct Case {
    std::function<base::Status()> call;
    std::string method, target;
    json body;
  } cases[] = {
      {[&] { return client_.CheckIn(7, "nb-docdb-query", {12, "1.8.429", 100, "abc", 160, {task}}); },
       "POST", "/api/v2/hosts/7/agents/nb-docdb-query/checkin",
       json{{"pid", 12}, {"version", "1.8.429"}, {"started", 100}, {"sha", "abc"}, {"ts", 160},
            {"tasks", {{{"name", "Pcap"}, {"status", "OK"}, {"event", ""}, {"ts", 5}}}}}},
      {[&] {
         // Empty attributes must be absent from the expected JSON.
         return client_.PublishFeatures(7, "a", {{"Query Samples", "Query samples", "Ok", "info", "", {}, 9}});
       },
       "POST", "/api/v2/hosts/7/agents/a/features",
       json::array({{{"name", "Query Samples"}, {"description", "Query samples"}, {"state", "Ok"},
                     {"severity", "info"}, {"extra", ""}, {"ts", 9}}})},
      {[&] { return client_.GetConfig(7, "a").status(); }, "GET", "/api/v2/hosts/7/agents/a/config",
       json::object()},
      {[&] {
         ConfigData c;
         // Only the non-empty secret is masked; "secret-empty" keeps "" and, lacking source and
         // sensitivity, carries only its value key; "absent" becomes null.
         c.elems["secret-key"] = {"hunter2", "env", true};
         c.elems["secret-empty"] = {"", "", false};
         c.elems["absent"] = {std::nullopt, "", false};
         c.elems["debug"] = {"true", "flag", false};
         return client_.ReportConfig(7, "a", c);
       },
       "PUT", "/api/v2/hosts/7/agents/a/config/current?version=1",
       json{{"Elems",
             {{"secret-key", {{"value", "secret"}, {"source", "env"}, {"sensitive", true}}},
              {"secret-empty", {{"value", ""}}},
              {"absent", {{"value", nullptr}}},
              {"debug", {{"value", "true"}, {"source", "flag"}}}}}}},
      {[&] { return client_.SendProfile(7, "a", "cpu", std::string("\x01\x02\x03", 3)); }, "POST",
       "/api/v2/hosts/7/agents/a/profiles/cpu", json("AQID")},
      {[&] {
         Event e;
         e.start = 1;
         e.uuid = "u";
         e.host = 7;
         e.type = "Agent Startup";
         e.level = "info";
         e.message = "m";
         // The largest uint64 must arrive as its decimal string, which a double could not hold
         // exactly.
         e.digest = 18446744073709551615ull;
         return client_.CreateEvent(e);
       },
       "POST", "/api/v2/events",
       json{{"start", 1}, {"uuid", "u"}, {"host", 7}, {"type", "Agent Startup"},
            {"group", "system"}, {"metric", ""}, {"duration", 0.0}, {"level", "info"},
            {"score", 0.0}, {"digest", "18446744073709551615"}, {"message", "m"}, {"meta", ""}}},
      {[&] { return client_.BulkCreate({{0xabcdef, 0, "", "SELECT", {}}}); }, "PUT",
       "/api/v2/queries",
       json::array({{{"id", "11259375"}, {"created", 0}, {"type", ""}, {"digest", "SELECT"},
                     {"tags", nullptr}}})},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(c.call().ok()) << c.target;
    // The test expects WaitFor(n) to return all n requests so far, newest last.
    auto reqs = server_.WaitFor(++n);
    ASSERT_EQ(reqs.size(), n);
    const RecordedRequest& r = reqs.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.headers.at("content-encoding"), "gzip") << c.target;
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer tok-123");
    EXPECT_EQ(r.headers.at("accept"), "application/json");
    EXPECT_EQ(r.headers.at("cache-control"), "no-cache, no-store");
    EXPECT_EQ(r.headers.at("pragma"), "no-cache");
    EXPECT_EQ(r.headers.at("user-agent"), "nb-api-client/v0.2.4");
    EXPECT_EQ(json::parse(r.Decoded(), nullptr, false), c.body) << c.target << ": " << r.Decoded();
  }
}

TEST_F(ApiClientTest, InvalidUtf8IsSentAsReplacementCharacters) {
  // Option values come from the command line, files and the environment as
  // bytes; the report must go out whatever they hold.
  ConfigData c;
  // Each invalid sequence, the lone \xff and the unfinished trailing \xc3, should become U+FFFD,
  // bytes EF BF BD.
  c.elems["binding"] = {std::string("a\xff b\xc3"), "cmdline", false};
  c.elems["api-uri"] = {"caf\xc3\xa9", "", false};  // valid UTF-8 stays as it is
  ASSERT_TRUE(client_.ReportConfig(7, "a", c).ok());
  auto reqs = server_.WaitFor(1);
  ASSERT_EQ(reqs.size(), 1u);
  json body = json::parse(reqs[0].Decoded());
  EXPECT_EQ(body["Elems"]["binding"]["value"], "a\xef\xbf\xbd b\xef\xbf\xbd");
  EXPECT_EQ(body["Elems"]["api-uri"]["value"], "caf\xc3\xa9");
}

TEST_F(ApiClientTest, StatusErrorsCarryTheCompressedByteCount) {
  // The expected count is the size the server received, the gzipped body, not the JSON text.
  server_.Script({404, "Not Found", "", {}});
  Event e;
  e.message = "x";
  auto s = client_.CreateEvent(e);
  auto reqs = server_.WaitFor(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(s.message(),
            "HTTP Status Code: 404 Not Found [sending " + std::to_string(reqs[0].body.size()) +
                " bytes]");

  server_.Script({503, "Service Unavailable", "", {}});
  long code = 0;
  std::string status_text;
  // The out-parameters must be filled from the error response too.
  s = client_.CheckIn(1, "a", {}, &code, &status_text);
  EXPECT_EQ(code, 503);
  EXPECT_EQ(status_text, "503 Service Unavailable");
  EXPECT_TRUE(s.message().starts_with("HTTP Status Code: 503 Service Unavailable [sending "));
}

TEST_F(ApiClientTest, RedirectsAreRefused) {
  // Exactly one request must be recorded, and the error text starts with the method as the request
  // error formatter writes it.
  server_.Script({302, "Found", "", {{"Location", "/elsewhere"}}});
  auto s = client_.PublishFeatures(1, "a", {});
  EXPECT_NE(s.message().find("api-client does not follow HTTP redirects"), std::string::npos)
      << s.message();
  EXPECT_TRUE(s.message().starts_with("Post \""));
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(ApiClientTest, DryRunMutesWritesOnly) {
  // Both writes are answered locally, so the server records only the GET and request_count is 1.
  client_.SetReadOnly(true);
  EXPECT_TRUE(client_.CheckIn(1, "a", {}).ok());
  EXPECT_TRUE(client_.BulkCreate({{1, 0, "", "x", {}}}).ok());
  server_.Script({200, "OK", R"({"debug":"true"})", {}});
  auto cfg = client_.GetConfig(1, "a");
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_EQ(cfg->at("debug"), "true");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(client_.GetStats().request_count, 1u);
}

TEST_F(ApiClientTest, ConfigReplyMustHoldStrings) {
  // A boolean value fails the string check; a non-JSON body fails parsing.
  server_.Script({200, "OK", R"({"debug":true})", {}});
  EXPECT_FALSE(client_.GetConfig(1, "a").ok());
  server_.Script({200, "OK", "not json", {}});
  EXPECT_FALSE(client_.GetConfig(1, "a").ok());
}

TEST_F(ApiClientTest, BytesAreCountedPerArea) {
  // CheckIn counts under "hosts", both events under "events"; the process total can be larger when
  // other clients are alive.
  ASSERT_TRUE(client_.CheckIn(7, "x", {}).ok());
  ASSERT_TRUE(client_.CreateEvent({}).ok());
  ASSERT_TRUE(client_.CreateEvent({}).ok());
  auto reqs = server_.WaitFor(3);
  ApiStats st = client_.GetStats();
  EXPECT_EQ(st.request_count, 3u);
  EXPECT_EQ(st.bytes_by_area["hosts"], reqs[0].body.size());
  EXPECT_EQ(st.bytes_by_area["events"], reqs[1].body.size() + reqs[2].body.size());
  EXPECT_EQ(st.bytes_sent, reqs[0].body.size() + reqs[1].body.size() + reqs[2].body.size());
  EXPECT_GE(GetAllApiStats().bytes_sent, st.bytes_sent);
}

TEST_F(ApiClientTest, QueryParametersAreSortedAndEscaped) {
  // std::map orders "a" before "b"; the space becomes '+' and '&' becomes %26.
  auto r = client_.MakeRequest("GET", "/p", {{"b", "2"}, {"a", "x y&z"}}, {}, {});
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(server_.WaitFor(1).at(0).target, "/api/v2/p?a=x+y%26z&b=2");
}

TEST_F(ApiClientTest, RawBodiesAndReplies) {
  server_.Script({200, "OK", "raw reply", {}});
  std::string got;
  // gzip_it false sends the body verbatim with no Content-Encoding; the RawReply replaces Accept
  // and adds Accept-Encoding.
  auto r = client_.MakeRequest("POST", "/raw", {}, RawBody{"plain", "text/plain", "", false},
                               RawReply{&got, "text/plain", "identity"});
  ASSERT_TRUE(r.error.ok());
  EXPECT_EQ(got, "raw reply");
  const RecordedRequest req = server_.WaitFor(1).at(0);
  EXPECT_EQ(req.body, "plain");
  EXPECT_EQ(req.headers.at("content-type"), "text/plain");
  EXPECT_FALSE(req.headers.contains("content-encoding"));
  EXPECT_EQ(req.headers.at("accept-encoding"), "identity");
  EXPECT_EQ(req.headers.at("accept"), "text/plain");
}

TEST(ApiClientFailure, TransportErrorsNeverShowTheToken) {
  int port;
  {
    // The server is destroyed at scope end; the test relies on a request to its freed port failing
    // in the transport.
    TestingHttpServer gone;
    port = gone.port();
  }
  ApiClient client("http://127.0.0.1:" + std::to_string(port) + "/api", "very-secret-token");
  auto s = client.CheckIn(1, "a", {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().find("very-secret-token"), std::string::npos) << s.message();
  // The URL appears in the error, the token, sent only as a header, must not.
  EXPECT_TRUE(s.message().starts_with("Post \"http://127.0.0.1:")) << s.message();
}

}  // namespace
}  // namespace nb::delivery

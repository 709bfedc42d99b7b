/*
 * Tests Config against the agent's full option table from TestAgentConfig. They cover command-line
 * forms and errors, environment and file input, which source wins, values filled in later,
 * reports, and usage output. The fixture gives each test its own scratch directory and points
 * config-file at a file that does not exist, so a test reads only what it writes or passes. The
 * fixture's Parse helper installs both the arguments and the environment before each parse, so the
 * real process environment never leaks in. Two tests without the fixture check the number and flag
 * text parsers and the byte-exact usage output of a bare Config.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "config/testing_agent_config.h"

namespace nb::config {
namespace {

namespace fs = std::filesystem;

// The agent's full option table over a scratch directory for files.
class AgentConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name go into the directory name, so parallel runs and separate
    // tests never share files.
    dir_ = fs::temp_directory_path() /
           ("config_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // Default files that do not exist are skipped.
    cfg_.config_file = (dir_ / "absent.conf").string();
  }
  // Removes the directory and everything any test wrote into it.
  void TearDown() override { fs::remove_all(dir_); }

  std::string WriteFile(const std::string& leaf, const std::string& text) {
    auto path = dir_ / leaf;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before Parse opens it.
    std::ofstream(path) << text;
    return path.string();
  }

  // An empty env list means no NB_ variables are seen, because Parse reads only what
  // SetEnvironment installed.
  base::Status Parse(std::vector<std::string> args, std::vector<std::string> env = {}) {
    cfg_.SetProcessArgs(std::move(args));
    cfg_.SetEnvironment(std::move(env));
    return cfg_.Parse();
  }

  fs::path dir_;
  // cfg_ and opts_ are references into t_. Members are initialised in declaration order, so t_
  // must stay declared before them.
  TestAgentConfig t_{""};
  Config& cfg_ = t_.cfg;
  AgentOptions& opts_ = t_.opts;
};

TEST_F(AgentConfigTest, CommandLineForms) {
  // "-max-conn=10" carries its value inline. "--api-token" works like one dash and takes "tok".
  // "-dry-run" is a bool flag with no value, so it becomes true. "0x10" is read as hex 16. "rest"
  // does not start with '-', so parsing stops there and "-binding=ignored" stays unparsed.
  ASSERT_TRUE(Parse({"-max-conn=10", "--api-token", "tok", "-dry-run", "--capture-mode=ASYNC",
                     "-host-id", "0x10", "rest", "-binding=ignored"})
                  .ok());
  EXPECT_EQ(opts_.max_conn, 10);
  EXPECT_EQ(opts_.api_token, "tok");
  EXPECT_TRUE(opts_.dry_run);
  EXPECT_EQ(opts_.capture_mode, "ASYNC");
  EXPECT_EQ(opts_.host_id, 16u);
  EXPECT_EQ(opts_.binding, "");  // parsing stopped at "rest"
  EXPECT_EQ(cfg_.Flags().Args(), (std::vector<std::string>{"rest", "-binding=ignored"}));
  EXPECT_EQ(cfg_.SourceOf("max-conn"), "cmdline");
  // An option no source touched reports an empty source.
  EXPECT_EQ(cfg_.SourceOf("binding"), "");
}

TEST_F(AgentConfigTest, DoubleDashEndsOptions) {
  // "--" is consumed and ends the options, so "-max-conn=5" becomes a plain argument and max-conn
  // keeps its default of 4000.
  ASSERT_TRUE(Parse({"-dry-run=false", "--", "-max-conn=5"}).ok());
  EXPECT_FALSE(opts_.dry_run);
  EXPECT_EQ(opts_.max_conn, 4000);
}

TEST_F(AgentConfigTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-no-such"}, "flag provided but not defined: -no-such"},
      {{"-max-conn=abc"}, "invalid value \"abc\" for flag -max-conn: parse error"},
      {{"-max-conn=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -max-conn: value out of range"},
      {{"-host-id=-1"}, "invalid value \"-1\" for flag -host-id: parse error"},
      {{"-dry-run=maybe"}, "invalid boolean value \"maybe\" for -dry-run: parse error"},
      {{"-api-token"}, "flag needs an argument: -api-token"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-robust-timeout=5"}, "invalid value \"5\" for flag -robust-timeout: parse error"},
      {{"-digest-tags=all"}, "invalid value \"all\" for flag -digest-tags: value not allowed"},
      {{"-tag-denylist=,"}, "invalid value \",\" for flag -tag-denylist: empty list"},
      {{"-tag-delimiters=abc"},
       "invalid value \"abc\" for flag -tag-delimiters: too many delimiters provided"},
  };
  // Parsing stops at the first error, and its message is returned unchanged. "---x" and "-=x" fail
  // because the name after the dashes starts with '-' or '='. "-1" is refused for the unsigned
  // host-id. Twenty nines exceed int64.
  for (const auto& c : cases) {
    // Each case gets a fresh option table, so values and sources set by one case cannot reach the
    // next.
    TestAgentConfig t((dir_ / "absent.conf").string());
    Config& cfg = t.cfg;
    cfg.SetProcessArgs(c.args);
    // The first argument labels a failing case.
    EXPECT_EQ(cfg.Parse().message(), c.error) << c.args[0];
  }
}

TEST_F(AgentConfigTest, EnvironmentSetsOptionsAndSkipsBadEntriesSilently) {
  // "NB_NOT_AN_OPTION" and "OTHER_MAX_CONN" match no option and are ignored. "abc" is refused for
  // vlan-id without failing the parse, so vlan-id stays 0 with no source. "NB_TAG_BLACKLIST"
  // reaches tag-denylist.
  ASSERT_TRUE(Parse({}, {"NB_MAX_CONN=100", "NB_NOT_AN_OPTION=1", "NB_VLAN_ID=abc",
                         "NB_CAPTURE_SNAPLEN=200", "OTHER_MAX_CONN=7", "NB_TAG_BLACKLIST=a,b"})
                  .ok());
  EXPECT_EQ(opts_.max_conn, 100);
  EXPECT_EQ(cfg_.SourceOf("max-conn"), "environ");
  EXPECT_EQ(opts_.vlan_id, 0);
  EXPECT_EQ(cfg_.SourceOf("vlan-id"), "");
  EXPECT_EQ(opts_.capture_snaplen, 200);
  // Either name of the tag denylist sets the one value.
  EXPECT_EQ(opts_.tag_denylist.Items(), (std::vector<std::string>{"a", "b"}));
  // The report shows the list in its comma text "a,b".
  EXPECT_EQ(cfg_.CurrentConfig()["tag-denylist"].value, "a,b");
}

TEST_F(AgentConfigTest, CommandLineBeatsEnvironmentEvenAtTheDefaultText) {
  // Both options get values from the command line and from the environment. The command line wins
  // for both, and the source says "cmdline".
  ASSERT_TRUE(
      Parse({"-max-conn=200", "-capture-mode=sync"}, {"NB_MAX_CONN=100", "NB_CAPTURE_MODE=async"})
          .ok());
  EXPECT_EQ(opts_.max_conn, 200);
  EXPECT_EQ(cfg_.SourceOf("max-conn"), "cmdline");
  EXPECT_EQ(opts_.capture_mode, "sync");
  EXPECT_EQ(cfg_.SourceOf("capture-mode"), "cmdline");
}

TEST_F(AgentConfigTest, ConfigFileValuesAsText) {
  // The string "1000000" stays text, so the integer option parses it. The number 0.5 becomes
  // "0.5", and true becomes "true". The unknown key is skipped without an error.
  std::string path = WriteFile("a.conf", R"({"max-conn": "1000000", "robust-rate": 0.5,
      "robust-timeout": "5m", "dry-run": true, "no-such-option": 3, "vlan-id": 7,
      "tag-allowlist": "db,user"})");
  cfg_.config_file = path;
  ASSERT_TRUE(Parse({}).ok());
  EXPECT_EQ(opts_.max_conn, 1000000);
  EXPECT_EQ(opts_.robust_rate, 0.5);
  EXPECT_EQ(opts_.robust_timeout, std::chrono::minutes(5));
  EXPECT_TRUE(opts_.dry_run);
  EXPECT_EQ(opts_.vlan_id, 7);
  EXPECT_TRUE(opts_.tag_allowlist.Contains("user"));
  // A number in a file still reaches the option as text and is recorded as "cfgfile".
  EXPECT_EQ(cfg_.SourceOf("vlan-id"), "cfgfile");
}

TEST_F(AgentConfigTest, ConfigFileErrors) {
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      // A JSON number of a million reads as 1e+06, which no integer option takes.
      {R"({"max-conn": 1000000})", "invalid value \"1e+06\" for flag -max-conn: parse error"},
      {R"({"robust-timeout": 5})", "invalid value \"5\" for flag -robust-timeout: parse error"},
      {R"({"tag-denylist": ""})", "invalid value \"\" for flag -tag-denylist: empty list"},
      {R"({"support-ipv6": false})", ""},
      {"null", ""},  // sets nothing
      {" null \n", ""},
      {R"({"support-ipv6": "maybe"})",
       "invalid value \"maybe\" for flag -support-ipv6: value not allowed"},
      {R"(["max-conn"])", "not a JSON object"},
      {R"({"max-conn": )", "parse error"},
      // Valid JSON syntax, but a number no double holds: an error, not an exception.
      {R"({"vlan-id": 1e310})", "number overflow"},
      {R"({"vlan-id": {"k": [true, -1e400]}})", "number overflow"},
  };
  for (const auto& c : cases) {
    TestAgentConfig t(WriteFile("e.conf", c.json));
    Config& cfg = t.cfg;
    // One empty argument list means source "args" with nothing in it, so only the config file
    // supplies values.
    auto st = cfg.Parse({{}});
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.json << ": " << st.message();
    } else {
      // Only a substring is matched, because the full message also carries the file path and the
      // JSON library's wording.
      EXPECT_NE(st.message().find(c.error), std::string::npos) << c.json << ": " << st.message();
    }
  }
}

TEST_F(AgentConfigTest, MissingFilesAndFileOrder) {
  std::string first = WriteFile("first.conf", R"({"max-conn": "11", "vlan-id": "1"})");
  std::string second = WriteFile("second.conf", R"({"max-conn": "22", "vlan-level": "2"})");
  // The missing first entry is skipped. Both real files name max-conn, and the first file's 11
  // wins over 22. vlan-level comes from the second file only.
  cfg_.config_file = (dir_ / "absent.conf").string() + "," + first + "," + second;
  // A directory opens but does not read: skipped like a missing file.
  cfg_.config_file += "," + dir_.string();
  ASSERT_TRUE(Parse({}).ok());
  EXPECT_EQ(opts_.max_conn, 11);
  EXPECT_EQ(opts_.vlan_id, 1);
  EXPECT_EQ(opts_.vlan_level, 2);

  // A file named on the command line must exist.
  TestAgentConfig t("");
  Config& named = t.cfg;
  // Here the file is named on the command line, so a missing file fails the parse. The open
  // error's first letter comes back in lower case.
  named.SetProcessArgs({"-config-file=" + (dir_ / "absent.conf").string()});
  EXPECT_EQ(named.Parse().message(),
            "open " + (dir_ / "absent.conf").string() + ": no such file or directory");
}

TEST_F(AgentConfigTest, FileThatSetsConfigFile) {
  // The first file replaces config-file while the list is being walked; the
  // walk goes on over the list as it stood (run under AddressSanitizer, the
  // old walk read the freed text of the list).
  std::string later = WriteFile("named-by-a-file-with-a-long-name.conf", R"({"max-conn": "33"})");
  std::string first =
      WriteFile("first.conf", R"({"config-file": ")" + later + R"(", "vlan-id": "1"})");
  std::string second = WriteFile("second.conf", R"({"vlan-level": "2"})");
  cfg_.config_file = first + "," + second;
  ASSERT_TRUE(Parse({}).ok());
  // The pre-pass read both files of the original list; its values stay. The
  // second pass walks the list the first file named.
  EXPECT_EQ(opts_.vlan_id, 1);
  EXPECT_EQ(opts_.vlan_level, 2);
  // The value 33 comes only from the file that the first file named, read on the second pass.
  EXPECT_EQ(opts_.max_conn, 33);
  // The config-file variable ends up holding the text the first file gave it.
  EXPECT_EQ(cfg_.config_file, later);
}

TEST_F(AgentConfigTest, EnvironmentBeatsFiles) {
  cfg_.config_file = WriteFile("f.conf", R"({"max-conn": "11"})");
  // The environment's 33 beats the file's 11.
  ASSERT_TRUE(Parse({}, {"NB_MAX_CONN=33"}).ok());
  EXPECT_EQ(opts_.max_conn, 33);
  EXPECT_EQ(cfg_.SourceOf("max-conn"), "environ");
}

TEST_F(AgentConfigTest, ApiValuesOnlyFillUnsetOptions) {
  ASSERT_TRUE(Parse({"-max-conn=5"}).ok());
  // max-conn was already set from the command line, so it keeps 5. vlan-id was unset, so it takes
  // 9 with source "api". "bad" is refused quietly, leaving vlan-level at 0 with no source.
  // "unknown" is skipped.
  cfg_.SetMultipleWithSource(
      "api", {{"max-conn", "6"}, {"vlan-id", "9"}, {"vlan-level", "bad"}, {"unknown", "1"}});
  EXPECT_EQ(opts_.max_conn, 5);
  EXPECT_EQ(cfg_.SourceOf("max-conn"), "cmdline");
  EXPECT_EQ(opts_.vlan_id, 9);
  EXPECT_EQ(cfg_.SourceOf("vlan-id"), "api");
  EXPECT_EQ(opts_.vlan_level, 0);
  EXPECT_EQ(cfg_.SourceOf("vlan-level"), "");
}

TEST_F(AgentConfigTest, CurrentConfigMarksTheTokenSensitive) {
  ASSERT_TRUE(Parse({"-api-token=s3cret"}).ok());
  // The report carries the source even for the masked token, whose value reads only "secret".
  auto current = cfg_.CurrentConfig();
  EXPECT_TRUE(current["api-token"].sensitive);
  EXPECT_EQ(current["api-token"].value, "secret");
  EXPECT_EQ(current["api-token"].source, "cmdline");
  EXPECT_FALSE(current["max-conn"].sensitive);
  EXPECT_EQ(current["max-conn"].value, "4000");
  // Durations are reported in text form: the five-second default reads "5s" and one hour reads
  // "1h0m0s".
  EXPECT_EQ(current["robust-timeout"].value, "5s");
  EXPECT_EQ(current["rtime-warn"].value, "1h0m0s");
  EXPECT_TRUE(current.contains("digest-sort"));  // hidden options are reported too
}

TEST_F(AgentConfigTest, UsageHidesHiddenOptionsAndTheToken) {
  ASSERT_TRUE(Parse({"-api-token=s3cret", "-max-conn=7"}).ok());
  std::string usage = cfg_.UsageText(false);
  EXPECT_EQ(usage.find("s3cret"), std::string::npos);
  // In the current-value table the token shows as "<sensitive>". max-conn shows its registered
  // default 4000 in the defaults section and its parsed 7 in the table.
  EXPECT_NE(usage.find("  -api-token                   \"<sensitive>\"\n"), std::string::npos);
  EXPECT_NE(usage.find("  -max-conn=\"4000\"             Track at most this many connections\n"),
            std::string::npos);
  EXPECT_NE(usage.find("  -max-conn                    \"7\"\n"), std::string::npos);
  // A default too wide for the column puts the help text on the next line.
  EXPECT_NE(
      usage.find("  -config-file=\"/etc/nimbara/nb-docdb-query.conf,/etc/nimbara/global.conf\"\n" +
                 std::string(30, ' ') + " Read configuration from this array of files\n"),
      std::string::npos);
  std::string secret = cfg_.UsageText(true);
  // The pattern "\n  -name=" matches only the defaults section. Each hidden name must be missing
  // from normal usage and present when hidden options are shown.
  for (const char* hidden : {"digest-sort", "h", "build-version", "metrics-agent-name",
                             "tag-blacklist", "help-secret", "license", "query-log", "dry-run"}) {
    std::string line = std::string("\n  -") + hidden + "=";
    EXPECT_EQ(usage.find(line), std::string::npos) << hidden;
    EXPECT_NE(secret.find(line), std::string::npos) << hidden;
  }
  // Showing hidden options still never prints the token's value.
  EXPECT_EQ(secret.find("s3cret"), std::string::npos);
}

TEST(OptionValueTest, NumberAndFlagTexts) {
  struct IntCase {
    const char* text;
    int64_t want;  // meaningful when error is empty
    const char* error;
  } ints[] = {
      {"42", 42, ""},
      {"-42", -42, ""},
      {"+7", 7, ""},
      {"0x1F", 31, ""},
      {"017", 15, ""},
      {"0o17", 15, ""},
      {"0b101", 5, ""},
      {"1_000", 1000, ""},
      {"0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"08", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {"1.0", 0, "parse error"},
  };
  // An empty error text means the parse succeeded. The cases show that a leading 0 means octal, so
  // "08" fails, and that an underscore is allowed only between digits.
  for (const auto& c : ints) {
    auto r = ParseInt(c.text);
    EXPECT_EQ(r.error(), c.error) << c.text;
    if (r.ok()) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUint("18446744073709551616").error(), "value out of range");
  // The unsigned parser refuses a leading '+', which the signed parser accepts.
  EXPECT_EQ(ParseUint("+1").error(), "parse error");

  EXPECT_EQ(*ParseReal("1e+06"), 1e6);
  // Hex floats, Inf and NaN are accepted. Surrounding blanks and "nan(1)" are not.
  EXPECT_EQ(*ParseReal("0x1p-2"), 0.25);
  EXPECT_TRUE(std::isinf(*ParseReal("-Inf")));
  EXPECT_TRUE(std::isnan(*ParseReal("NaN")));
  EXPECT_EQ(ParseReal("1e400").error(), "value out of range");
  for (const char* bad : {"", " 1", "1 ", "nan(1)", "1,5", "abc"}) {
    EXPECT_EQ(ParseReal(bad).error(), "parse error") << bad;
  }
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  EXPECT_EQ(ParseBool("yes").error(), "parse error");

  // Text forms of bound variables, as usage and reports show them.
  double real = 1e6;
  std::chrono::nanoseconds d = std::chrono::minutes(90);
  // The double 1e6 prints as "1e+06", the same text a JSON number of a million becomes.
  EXPECT_EQ(BoundValue<double>(&real).String(), "1e+06");
  EXPECT_EQ(BoundValue<std::chrono::nanoseconds>(&d).String(), "1h30m0s");
  // Set returns an empty message on success and stores 250 milliseconds through the pointer.
  EXPECT_EQ(BoundValue<std::chrono::nanoseconds>(&d).Set("250ms").message(), "");
  EXPECT_EQ(d, std::chrono::milliseconds(250));
}

TEST(ConfigUsageTest, TextAndJsonByteExact) {
  Config cfg;
  cfg.name = "prog";
  cfg.version = "1.2.3";
  cfg.synopsis = "a test program";
  // config_file is set before Init, because the default text is taken from the variable when the
  // option is registered. That makes "/x.conf" the default.
  cfg.config_file = "/x.conf";
  std::string token = "t";
  int64_t n = 3;
  std::string quote = "a\"b";
  cfg.Init();
  cfg.Add(&token, "token", "The token");
  // The defaults section still shows the token's registered default "t". Only the current-value
  // table shows "<sensitive>".
  cfg.MarkSensitive("token");
  cfg.Add(&n, "n", "A number");
  cfg.Add(&quote, "quote", "Quoted");
  // n is registered but hidden, so neither the text nor the JSON output below lists it.
  cfg.Hide({"n"});
  // The hidden framework options, such as "h" and "build-version", are missing from this output.
  EXPECT_EQ(cfg.UsageText(false),
            "prog is a test program\n\n"
            "  -config-file=\"/x.conf\"       Read configuration from this array of files\n"
            "  -help=\"false\"                Show this usage message\n"
            "  -help-json=\"false\"           Show this usage message as JSON\n"
            "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
            "  -quote=\"a\\\"b\"                Quoted\n"
            "  -token=\"t\"                   The token\n"
            "  -version=\"false\"             Show version and exit\n"
            "\n  Flag                         Current value\n"
            "--------------------------------------------\n"
            "  -config-file                 \"/x.conf\"\n"
            "  -help                        \"false\"\n"
            "  -help-json                   \"false\"\n"
            "  -parameter-store-prefix      \"\"\n"
            "  -quote                       \"a\\\"b\"\n"
            "  -token                       \"<sensitive>\"\n"
            "  -version                     \"false\"\n");
  std::string json = cfg.UsageJson(false, false);
  // This is the compact form: no option carries a "scope" key, and one line end closes the
  // document.
  EXPECT_EQ(cfg.UsageJson(false, false),
            R"({"name":"prog","version":"1.2.3","synopsis":"a test program","buildVersion":"",)"
            R"("options":[{"name":"config-file","description":"Read configuration from this array )"
            R"(of files","default":"/x.conf"},{"name":"help","description":"Show this usage )"
            R"(message","default":"false"},{"name":"help-json","description":"Show this usage )"
            R"(message as JSON","default":"false"},{"name":"parameter-store-prefix","description":)"
            R"("Parameter store prefixes comma separated","default":""},{"name":"quote",)"
            R"("description":"Quoted","default":"a\"b"},{"name":"token","description":"The token",)"
            R"("default":"t"},{"name":"version","description":"Show version and exit",)"
            R"("default":"false"}]})"
            "\n");
  // MarshalJSON includes hidden options and adds a scope to every option.
  std::string all = cfg.MarshalJSON();
  EXPECT_NE(all.find(R"({"name":"n","description":"A number","default":"3","scope":"hidden"})"),
            std::string::npos);
  // "h" is a hidden alias that reuses the help text of "help".
  EXPECT_NE(all.find(R"({"name":"h","description":"Show this usage message","default":"false",)"
                     R"("scope":"hidden"})"),
            std::string::npos);
  EXPECT_NE(all.find(R"("default":"t","scope":"public"})"), std::string::npos);
  // Indented form: two blanks per level.
  EXPECT_TRUE(cfg.UsageJson(false, true)
                  .starts_with("{\n  \"name\": \"prog\",\n  \"version\": \"1.2.3\",\n"));
}

}  // namespace
}  // namespace nb::config

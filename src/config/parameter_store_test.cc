// The parameter store as a source, against a local stand-in service that
// checks every request's Signature V4 with botocore.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "config/testing_agent_config.h"

namespace nb::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "AKIDEXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

class ParameterStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("config_pstore_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "params.json") << R"({
      "/agent/": "ignored: named like the prefix",
      "/agent/max-conn": "111",
      "/agent/vlan-id": "9",
      "/agent/vlan-level": "3",
      "/agent/capture-snaplen": "1234",
      "/agent/log-max-backups": "6",
      "/agent/max-query-slots": "abc",
      "/shared/log-max-backups": "7",
      "/shared/log-max-size": "77"
    })";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      std::string script = std::string(NB_SOURCE_DIR) + "/tests/e2e/config_aws_standin.py";
      std::string params = (dir_ / "params.json").string();
      execl("/usr/bin/python3", "python3", script.c_str(), kKey, kSecret, "eu-west-1",
            params.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[32] = {};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr) << "stand-in did not start";
    fclose(f);
    url_ = "http://127.0.0.1:" + std::string(line, strcspn(line, "\n"));
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  void SetUp() override {
    cfg_.config_file = (dir_ / "absent.conf").string();
  }

  // An environment that reaches the stand-in and nothing else.
  static std::vector<std::string> AwsEnv(std::string prefix) {
    return {"NB_PARAMETER_STORE_PREFIX=" + prefix,
            "AWS_ENDPOINT_URL_SSM=" + url_,
            "AWS_REGION=eu-west-1",
            std::string("AWS_ACCESS_KEY_ID=") + kKey,
            std::string("AWS_SECRET_ACCESS_KEY=") + kSecret,
            "HOME=" + dir_.string(),
            "AWS_EC2_METADATA_DISABLED=true"};
  }

  base::Status Parse(std::vector<std::string> env, std::vector<std::string> args = {}) {
    cfg_.SetEnvironment(std::move(env));
    cfg_.SetProcessArgs(std::move(args));
    return cfg_.Parse();
  }

  static inline fs::path dir_;
  static inline pid_t pid_ = -1;
  static inline std::string url_;
  TestAgentConfig t_{""};
  Config& cfg_ = t_.cfg;
  AgentOptions& opts_ = t_.opts;
};

TEST_F(ParameterStoreTest, PrecedenceAcrossEverySource) {
  std::ofstream(dir_ / "agent.conf") << R"({"max-conn": "300", "vlan-id": "8", "vlan-level": "2"})";
  cfg_.config_file = (dir_ / "agent.conf").string();
  auto env = AwsEnv("/agent,/shared");
  env.push_back("NB_MAX_CONN=100");
  env.push_back("NB_VLAN_ID=7");
  ASSERT_TRUE(Parse(env, {"-max-conn=200"}).ok());
  cfg_.SetMultipleWithSource("api", {{"max-conn", "1"}, {"capture-snaplen", "2"},
                                     {"capture-buflen", "555"}});

  struct Want {
    const char* option;
    std::string value;
    const char* source;
  } wants[] = {
      {"max-conn", "200", "cmdline"},       {"vlan-id", "7", "environ"},
      {"vlan-level", "2", "cfgfile"},       {"capture-snaplen", "1234", "awsps"},
      {"log-max-backups", "6", "awsps"},    {"log-max-size", "77", "awsps"},
      {"capture-buflen", "555", "api"},     {"capture-timeout", "0", ""},
      {"max-query-slots", "20000", ""},
  };
  auto current = cfg_.CurrentConfig();
  for (const auto& w : wants) {
    EXPECT_EQ(current[w.option].value, w.value) << w.option;
    EXPECT_EQ(current[w.option].source, w.source) << w.option;
  }
}

TEST_F(ParameterStoreTest, CredentialsFromSharedFiles) {
  std::ofstream(dir_ / "credentials") << "[default]\naws_access_key_id = nope\n"
                                      << "[ops]\naws_access_key_id = " << kKey
                                      << "\naws_secret_access_key = " << kSecret << "\n";
  std::ofstream(dir_ / "config") << "[profile ops]\nregion = eu-west-1\n";
  ASSERT_TRUE(Parse({"NB_PARAMETER_STORE_PREFIX=/agent/", "AWS_ENDPOINT_URL=" + url_,
                     "AWS_PROFILE=ops", "AWS_SHARED_CREDENTIALS_FILE=" + (dir_ / "credentials").string(),
                     "AWS_CONFIG_FILE=" + (dir_ / "config").string(), "AWS_EC2_METADATA_DISABLED=true"})
                  .ok());
  EXPECT_EQ(opts_.capture_snaplen, 1234);
}

TEST_F(ParameterStoreTest, CredentialsFromInstanceMetadataSignTheSessionToken) {
  auto st = Parse({"NB_PARAMETER_STORE_PREFIX=/agent/", "AWS_ENDPOINT_URL_SSM=" + url_,
                   "AWS_REGION=eu-west-1", "HOME=" + (dir_ / "nohome").string(),
                   "AWS_EC2_METADATA_SERVICE_ENDPOINT=" + url_});
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(opts_.capture_snaplen, 1234);
}

TEST_F(ParameterStoreTest, Failures) {
  struct Case {
    std::vector<std::string> env;
    std::string error;
  } cases[] = {
      {{"NB_PARAMETER_STORE_PREFIX=/empty", "AWS_ENDPOINT_URL_SSM=" + url_, "AWS_REGION=eu-west-1",
        std::string("AWS_ACCESS_KEY_ID=") + kKey, std::string("AWS_SECRET_ACCESS_KEY=") + kSecret},
       "unexpected EOF"},
      {{"NB_PARAMETER_STORE_PREFIX=/agent", "AWS_ENDPOINT_URL_SSM=" + url_, "AWS_REGION=eu-west-1",
        std::string("AWS_ACCESS_KEY_ID=") + kKey, "AWS_SECRET_ACCESS_KEY=wrong"},
       "InvalidSignatureException"},
      {{"NB_PARAMETER_STORE_PREFIX=/agent", "AWS_ENDPOINT_URL_SSM=" + url_,
        std::string("AWS_ACCESS_KEY_ID=") + kKey, std::string("AWS_SECRET_ACCESS_KEY=") + kSecret,
        "HOME=/nonexistent"},
       "no AWS region"},
      {{"NB_PARAMETER_STORE_PREFIX=/agent", "AWS_ENDPOINT_URL_SSM=http://127.0.0.1:1",
        "AWS_REGION=eu-west-1", std::string("AWS_ACCESS_KEY_ID=") + kKey,
        std::string("AWS_SECRET_ACCESS_KEY=") + kSecret},
       "Couldn't connect"},
  };
  for (const auto& c : cases) {
    TestAgentConfig t((dir_ / "absent.conf").string());
    Config& cfg = t.cfg;
    cfg.SetEnvironment(c.env);
    auto st = cfg.Parse({{}});
    EXPECT_NE(st.message().find(c.error), std::string::npos) << c.error << " vs " << st.message();
  }
}

TEST_F(ParameterStoreTest, RepeatedContinuationTokenEndsPaging) {
  ASSERT_TRUE(Parse(AwsEnv("/repeat")).ok());
  EXPECT_EQ(opts_.vlan_level, 3);
}

}  // namespace
}  // namespace nb::config

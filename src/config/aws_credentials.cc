/*
 * Resolves the AWS region and credentials by trying sources in order and returning the first that
 * gives a usable pair. ResolveCredentials tries the environment, then the shared credentials file,
 * then the profile section of the shared config file found by ConfigProfile, and finally
 * FromInstanceMetadata. FromInstanceMetadata makes three exchanges through AwsHttpCall: a PUT for
 * a session token, a GET for the role name, and a GET for that role's JSON credentials. Both
 * shared files are read whole and parsed by ParseIni, so a missing or unreadable file reads as
 * empty text and therefore as having no sections.
 */
#include "config/aws_credentials.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/aws_http.h"

namespace nb::config {
namespace {

// Strips only spaces, tabs and carriage returns, so CRLF files parse like LF ones; an all-blank
// string gives empty text.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Any open failure yields empty text, which callers treat the same as a file with no sections.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "";
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::string Profile(const Environment& env) {
  std::string p = env.Get("AWS_PROFILE");
  return p.empty() ? "default" : p;
}

// The explicit variable wins even if that file does not exist; with neither it nor HOME set, the
// empty path makes callers skip the file.
std::string FilePath(const Environment& env, const char* var, const char* leaf) {
  std::string path = env.Get(var);
  if (!path.empty()) return path;
  std::string home = env.Get("HOME");
  return home.empty() ? "" : home + "/.aws/" + leaf;
}

// The profile's section of the shared config file ("[default]" or
// "[profile NAME]").
std::map<std::string, std::string> ConfigProfile(const Environment& env) {
  std::string path = FilePath(env, "AWS_CONFIG_FILE", "config");
  if (path.empty()) return {};
  IniSections ini = ParseIni(ReadWhole(path));
  std::string profile = Profile(env);
  // The config file names non-default profiles "profile NAME", and a bare "[NAME]" section is
  // accepted as a fallback: AWS_PROFILE=dev tries "profile dev", then "dev".
  auto it = ini.find(profile == "default" ? profile : "profile " + profile);
  if (it == ini.end() && profile != "default") it = ini.find(profile);
  return it == ini.end() ? std::map<std::string, std::string>{} : it->second;
}

bool FromSection(const std::map<std::string, std::string>& section, AwsCredentials& out) {
  auto key = section.find("aws_access_key_id");
  auto secret = section.find("aws_secret_access_key");
  // The key id must be non-empty, but the secret need only be present; the session token is
  // optional and is left untouched when absent.
  if (key == section.end() || secret == section.end() || key->second.empty()) return false;
  out.access_key_id = key->second;
  out.secret_access_key = secret->second;
  auto token = section.find("aws_session_token");
  if (token != section.end()) out.session_token = token->second;
  return true;
}

base::Result<AwsCredentials> FromInstanceMetadata(const Environment& env) {
  std::string endpoint = env.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint.empty()) endpoint = "http://169.254.169.254";
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  auto fail = [](const std::string& why) {
    return base::Result<AwsCredentials>::Error("no AWS credentials found: " + why);
  };
  AwsHttpRequest token_req;
  token_req.method = "PUT";
  token_req.url = endpoint + "/latest/api/token";
  token_req.headers = {"X-aws-ec2-metadata-token-ttl-seconds: 21600"};
  token_req.timeout = std::chrono::milliseconds(2000);
  token_req.connect_timeout = std::chrono::milliseconds(1000);
  auto token = AwsHttpCall(token_req);
  if (!token.ok()) return fail(token.error());
  if (token->status != 200) return fail("instance metadata token: status " + std::to_string(token->status));

  // The copy keeps the token request's timeouts, and the token header replaces the TTL header.
  AwsHttpRequest req = token_req;
  req.method = "GET";
  req.headers = {"X-aws-ec2-metadata-token: " + token->body};
  req.url = endpoint + "/latest/meta-data/iam/security-credentials/";
  auto roles = AwsHttpCall(req);
  if (!roles.ok()) return fail(roles.error());
  // Only the first line of the listing is used, so with several roles the first one listed wins.
  std::string role = Trim(roles->body.substr(0, roles->body.find('\n')));
  if (roles->status != 200 || role.empty()) return fail("no instance role");

  // The listing URL ends with '/', so appending the name gives .../security-credentials/ROLE.
  req.url += role;
  auto creds = AwsHttpCall(req);
  if (!creds.ok()) return fail(creds.error());
  if (creds->status != 200) return fail("instance role credentials: status " + std::to_string(creds->status));
  // Parsing without exceptions yields a discarded value on bad text, which is_object rejects.
  auto doc = nlohmann::json::parse(creds->body, nullptr, false);
  if (!doc.is_object()) return fail("instance role credentials are not JSON");
  AwsCredentials out;
  out.access_key_id = doc.value("AccessKeyId", "");
  out.secret_access_key = doc.value("SecretAccessKey", "");
  out.session_token = doc.value("Token", "");
  // The session token is allowed to be empty.
  if (out.access_key_id.empty() || out.secret_access_key.empty()) {
    return fail("instance role credentials incomplete");
  }
  return out;
}

}  // namespace

// Lines before the first header, and keys under an empty "[]" header, are dropped. A line splits
// at its first '=', so values may contain '='. A repeated key keeps the last value, and a header
// registers its section even when it holds no keys.
IniSections ParseIni(const std::string& text) {
  IniSections out;
  std::string section;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = Trim(line.substr(1, line.size() - 2));
      out[section];
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos || section.empty()) continue;
    out[section][Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  return out;
}

std::string ResolveRegion(const Environment& env) {
  // Environment variables win over the config file, and AWS_REGION beats AWS_DEFAULT_REGION.
  for (const char* var : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    std::string r = env.Get(var);
    if (!r.empty()) return r;
  }
  auto profile = ConfigProfile(env);
  auto it = profile.find("region");
  return it == profile.end() ? "" : it->second;
}

base::Result<AwsCredentials> ResolveCredentials(const Environment& env) {
  AwsCredentials out;
  out.access_key_id = env.Get("AWS_ACCESS_KEY_ID");
  out.secret_access_key = env.Get("AWS_SECRET_ACCESS_KEY");
  // Both variables must be non-empty, and only then is the session token taken from the
  // environment.
  if (!out.access_key_id.empty() && !out.secret_access_key.empty()) {
    out.session_token = env.Get("AWS_SESSION_TOKEN");
    return out;
  }
  // Clears a lone key id or secret so it cannot mix with values from the files.
  out = {};
  std::string path = FilePath(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials");
  if (!path.empty()) {
    IniSections ini = ParseIni(ReadWhole(path));
    // The credentials file uses bare profile names, unlike the config file.
    auto it = ini.find(Profile(env));
    if (it != ini.end() && FromSection(it->second, out)) return out;
  }
  if (FromSection(ConfigProfile(env), out)) return out;
  std::string disabled = env.Get("AWS_EC2_METADATA_DISABLED");
  // Only these three spellings turn the metadata lookup off; "1" or "yes" still query it.
  if (disabled == "true" || disabled == "TRUE" || disabled == "True") {
    return base::Result<AwsCredentials>::Error("no AWS credentials found");
  }
  return FromInstanceMetadata(env);
}

}  // namespace nb::config

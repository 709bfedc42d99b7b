// Region and credentials for AWS calls, found the usual way:
//   region: AWS_REGION, AWS_DEFAULT_REGION, then "region" of the profile in
//           the shared config file;
//   credentials: AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY(/AWS_SESSION_TOKEN),
//           then the profile in the shared credentials file, then in the
//           shared config file, then the EC2 instance-metadata service (v2,
//           session token first).
// The profile is AWS_PROFILE or "default"; the files are
// AWS_SHARED_CREDENTIALS_FILE and AWS_CONFIG_FILE or ~/.aws/credentials and
// ~/.aws/config; the metadata endpoint is AWS_EC2_METADATA_SERVICE_ENDPOINT
// (default http://169.254.169.254), off when AWS_EC2_METADATA_DISABLED=true.
// Secrets found here are never logged.
#pragma once

#include <map>
#include <string>

#include "base/result.h"
#include "config/parameter_store.h"

namespace nb::config {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
};

// Sections of an INI-style shared AWS file: section name -> key -> value.
using IniSections = std::map<std::string, std::map<std::string, std::string>>;
IniSections ParseIni(const std::string& text);

// Empty when no source names a region.
std::string ResolveRegion(const Environment& env);
base::Result<AwsCredentials> ResolveCredentials(const Environment& env);

}  // namespace nb::config

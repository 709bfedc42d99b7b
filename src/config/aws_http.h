// Small HTTP exchanges for the parameter store and the instance-metadata
// service, through libcurl. Optionally signed with AWS Signature V4.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace nb::config {

struct AwsHttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // Signature V4 when `sign_region` is set.
  std::string sign_region;
  std::string sign_service;
  std::string access_key_id;
  std::string secret_access_key;
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{5000};
};

struct AwsHttpResponse {
  long status = 0;
  std::string body;
};

// A transport failure is an error; any HTTP status is a response.
base::Result<AwsHttpResponse> AwsHttpCall(const AwsHttpRequest& req);

}  // namespace nb::config

// The AWS Systems Manager parameter-store client: GetParametersByPath over
// HTTPS, signed with Signature V4. The endpoint is AWS_ENDPOINT_URL_SSM, or
// AWS_ENDPOINT_URL, or https://ssm.<region>.amazonaws.com.
#pragma once

#include <memory>

#include "base/result.h"
#include "config/aws_credentials.h"
#include "config/parameter_store.h"

namespace nb::config {

class SsmClient final : public ParameterStore {
 public:
  SsmClient(std::string endpoint, std::string region, AwsCredentials credentials)
      : endpoint_(std::move(endpoint)), region_(std::move(region)), creds_(std::move(credentials)) {}
  base::Result<ParameterPage> GetParametersByPath(const std::string& path,
                                                  const std::string& next_token) override;

 private:
  std::string endpoint_;
  std::string region_;
  AwsCredentials creds_;
};

// Region, credentials and endpoint from `env` and the shared AWS files.
base::Result<std::unique_ptr<ParameterStore>> MakeSsmClient(const Environment& env);

}  // namespace nb::config

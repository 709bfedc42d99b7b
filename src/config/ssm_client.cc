#include "config/ssm_client.h"

#include <nlohmann/json.hpp>

#include "config/aws_http.h"

namespace nb::config {

base::Result<ParameterPage> SsmClient::GetParametersByPath(const std::string& path,
                                                           const std::string& next_token) {
  nlohmann::ordered_json body = {{"Path", path}, {"Recursive", false}, {"WithDecryption", true}};
  if (!next_token.empty()) body["NextToken"] = next_token;
  AwsHttpRequest req;
  req.method = "POST";
  req.url = endpoint_;
  req.body = body.dump();
  req.headers = {"Content-Type: application/x-amz-json-1.1",
                 "X-Amz-Target: AmazonSSM.GetParametersByPath"};
  if (!creds_.session_token.empty()) {
    req.headers.push_back("X-Amz-Security-Token: " + creds_.session_token);
  }
  req.sign_region = region_;
  req.sign_service = "ssm";
  req.access_key_id = creds_.access_key_id;
  req.secret_access_key = creds_.secret_access_key;
  auto resp = AwsHttpCall(req);
  if (!resp.ok()) return resp.status();
  if (resp->body.empty()) return base::Result<ParameterPage>::Error("unexpected EOF");
  auto doc = nlohmann::json::parse(resp->body, nullptr, false);
  if (resp->status != 200) {
    std::string detail;
    if (doc.is_object()) {
      detail = doc.value("__type", "");
      std::string msg = doc.contains("message") ? doc.value("message", "") : doc.value("Message", "");
      if (!msg.empty()) detail += (detail.empty() ? "" : ": ") + msg;
    }
    return base::Result<ParameterPage>::Error("GetParametersByPath " + path + ": status " +
                                              std::to_string(resp->status) +
                                              (detail.empty() ? "" : ", " + detail));
  }
  if (!doc.is_object()) {
    return base::Result<ParameterPage>::Error("GetParametersByPath " + path + ": reply is not JSON");
  }
  ParameterPage page;
  if (auto it = doc.find("Parameters"); it != doc.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object()) continue;
      auto name = p.find("Name");
      auto value = p.find("Value");
      if (name == p.end() || !name->is_string() || value == p.end() || !value->is_string()) continue;
      page.parameters.push_back({name->get<std::string>(), value->get<std::string>()});
    }
  }
  if (auto it = doc.find("NextToken"); it != doc.end() && it->is_string()) {
    page.next_token = it->get<std::string>();
  }
  return page;
}

base::Result<std::unique_ptr<ParameterStore>> MakeSsmClient(const Environment& env) {
  std::string region = ResolveRegion(env);
  if (region.empty()) {
    return base::Result<std::unique_ptr<ParameterStore>>::Error(
        "parameter store: no AWS region configured (AWS_REGION or the shared config file)");
  }
  auto creds = ResolveCredentials(env);
  if (!creds.ok()) return creds.status();
  std::string endpoint = env.Get("AWS_ENDPOINT_URL_SSM");
  if (endpoint.empty()) endpoint = env.Get("AWS_ENDPOINT_URL");
  if (endpoint.empty()) endpoint = "https://ssm." + region + ".amazonaws.com";
  if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
  if (endpoint.back() != '/') endpoint += '/';
  return std::unique_ptr<ParameterStore>(
      std::make_unique<SsmClient>(std::move(endpoint), std::move(region), *std::move(creds)));
}

}  // namespace nb::config

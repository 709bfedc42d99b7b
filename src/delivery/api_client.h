// The client of the monitoring service's HTTPS API: fixed headers and bearer
// authentication, gzip-compressed JSON bodies, redirects refused, HTTP errors
// as error values, JSON replies decoded, writes muted in dry-run mode, and
// requests and bytes sent counted per API area.
//
// The token is only ever put into the Authorization header; it is never part
// of an error text or a log line.
//
// Thread-safe: any task may use one client at the same time; the statistics
// are guarded by the client's own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "delivery/api_records.h"
#include "net/transport.h"

namespace nb::delivery {

inline constexpr std::string_view kApiClientVersion = "v0.2.4";
inline constexpr std::string_view kApiUserAgent = "nb-api-client/v0.2.4";

// A request body that is not to be JSON-encoded.
struct RawBody {
  std::string data;
  std::string content_type;
  std::string content_encoding;
  bool gzip_it = false;
};
// A reply target that receives the raw reply body.
struct RawReply {
  std::string* out = nullptr;
  std::string accept;
  std::string accept_encoding;
};
using RequestBody = std::variant<std::monostate, RawBody, nlohmann::json>;
using ReplyTarget = std::variant<std::monostate, nlohmann::json*, RawReply>;

// A reply (when one came) and the error, side by side: a status error still
// carries the response.
struct ApiResult {
  std::optional<net::HttpResponse> response;
  base::Status error;
};

struct ApiStats {
  uint64_t request_count = 0;
  uint64_t bytes_sent = 0;
  std::map<std::string, uint64_t> bytes_by_area;
};

// What the digest upload queue needs of the API: PUT /queries.
class QueryUploader {
 public:
  virtual ~QueryUploader() = default;
  virtual base::Status BulkCreate(const std::vector<Query>& queries) = 0;
};

class ApiClient : public QueryUploader {
 public:
  // base_uri: the API root without "/v2" (option api-uri). The transport
  // defaults to the process-wide one.
  ApiClient(std::string base_uri, std::string token,
            std::shared_ptr<net::Transport> transport = nullptr);
  ~ApiClient() override;
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // Dry-run: writes (anything but GET and HEAD) are not sent and succeed.
  void SetReadOnly(bool on) { read_only_ = on; }
  // Warnings about unexpected reply payloads go to the agent's log when set.
  void SetLogging(bool on) { logging_ = on; }
  void SetGzip(bool on) { gzip_enabled_ = on; }
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  ApiResult MakeRequest(const std::string& method, const std::string& path,
                        const std::map<std::string, std::string>& params, RequestBody body,
                        ReplyTarget reply);

  // Service operations.
  base::Status CheckIn(uint64_t host, const std::string& agent, const AgentStatus& status,
                       long* http_code = nullptr, std::string* http_status = nullptr);
  base::Status PublishFeatures(uint64_t host, const std::string& agent,
                               const std::vector<AgentFeature>& features);
  base::Result<std::map<std::string, std::string>> GetConfig(uint64_t host,
                                                             const std::string& agent);
  // Options named "secret-..." with a value are reported as "secret".
  base::Status ReportConfig(uint64_t host, const std::string& agent, ConfigData config);
  base::Status SendProfile(uint64_t host, const std::string& agent, const std::string& name,
                           std::string_view bytes);
  base::Status CreateEvent(Event event);
  base::Status BulkCreate(const std::vector<Query>& queries) override;

  ApiStats GetStats() const;

 private:
  std::string base_uri_;
  std::string token_;
  std::shared_ptr<net::Transport> transport_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool gzip_enabled_ = true;
  int compression_level_ = -1;  // the compressor's default
  bool read_only_ = false;
  bool logging_ = false;
  std::chrono::milliseconds timeout_ = net::kDefaultClientTimeout;

  mutable std::mutex stats_mu_;
  ApiStats stats_;  // guarded by stats_mu_
};

// The sum of GetStats over every client alive in the process.
ApiStats GetAllApiStats();

// gzip (RFC 1952) at the given zlib level (-1: default).
std::string Gzip(std::string_view data, int level);

}  // namespace nb::delivery

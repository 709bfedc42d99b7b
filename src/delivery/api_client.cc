/*
 * Builds, sends and accounts for the monitoring API's HTTP requests. Every service operation turns
 * its record into JSON and goes through MakeRequest, which serializes and gzips the body, appends
 * sorted query parameters, copies the fixed headers, calls the transport, turns redirects and
 * statuses above 299 into errors, decodes the reply into the caller's target, then counts the
 * request under stats_mu_. Each live client sits in a process-wide set so GetAllApiStats can sum
 * them; where both locks are held, the set's lock is taken first.
 */
#include "delivery/api_client.h"

#include <zlib.h>

#include <cctype>
#include <set>

#include "base/base64.h"
#include "log/log.h"

namespace nb::delivery {

namespace {

// Each ApiClient inserts itself on construction and erases itself in its destructor, so this set
// holds only live clients.
std::mutex g_clients_mu;
std::set<const ApiClient*> g_clients;  // guarded by g_clients_mu

// Query strings are sorted by name and escaped like form values.
std::string QueryEscape(std::string_view s) {
  // Unreserved characters pass through, a space becomes '+', and any other byte becomes %XX one
  // byte at a time; "x y&z" becomes "x+y%26z".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The first path segment names the API area the bytes are counted under.
std::string Area(std::string_view path) {
  // "/hosts/7/agents/a/checkin" gives "hosts", "/events" gives "events"; an empty first segment,
  // as in "/" or "/?a=1", is counted under "_".
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string_view area = path.substr(0, path.find_first_of("/?"));
  return area.empty() ? "_" : std::string(area);
}

// The first 50 bytes of an unexpected reply, quoted, with everything outside
// printable ASCII shown as ".".
std::string PayloadPreview(std::string_view body) {
  std::string out = "\"";
  // Quotes and backslashes are escaped so the preview stays one quoted token in a log line.
  for (unsigned char c : body.substr(0, 50)) {
    if (c < 0x20 || c > 0x7e) {
      out += '.';
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Replaces the header of that name (the default Accept, say) or adds it.
void SetHeader(net::HttpHeaders& headers, const std::string& name, const std::string& value) {
  // Only the first exact-case match is replaced; any other spelling is appended as a second
  // header.
  for (auto& [k, v] : headers) {
    if (k == name) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

bool IsRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

std::string Gzip(std::string_view data, int level) {
  z_stream zs{};
  // Window bits 15 + 16 make zlib write a gzip header and trailer, matching Content-Encoding:
  // gzip.
  deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus slack lets the single Z_FINISH call complete; the string is then cut to the
  // bytes written.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

ApiClient::ApiClient(std::string base_uri, std::string token,
                     std::shared_ptr<net::Transport> transport)
    : base_uri_(std::move(base_uri)),
      token_(std::move(token)),
      transport_(transport ? std::move(transport) : net::DefaultTransport()) {
  headers_ = {{"Accept", "application/json"},
              {"Cache-Control", "no-cache, no-store"},
              {"Pragma", "no-cache"},
              {"Authorization", "Bearer " + token_},
              {"User-Agent", std::string(kApiUserAgent)}};
  std::lock_guard lock(g_clients_mu);
  g_clients.insert(this);
}

// Erasing in the destructor body, under the set's lock and before members die, keeps
// GetAllApiStats from reading a client being torn down.
ApiClient::~ApiClient() {
  std::lock_guard lock(g_clients_mu);
  g_clients.erase(this);
}

ApiResult ApiClient::MakeRequest(const std::string& method, const std::string& path,
                                 const std::map<std::string, std::string>& params,
                                 RequestBody body, ReplyTarget reply) {
  ApiResult out;
  // Dry-run writes get a made-up 200 OK, never reach the transport and are not counted in the
  // stats.
  if (read_only_ && method != "GET" && method != "HEAD") {
    net::HttpResponse r;
    r.code = 200;
    r.status = "200 OK";
    out.response = std::move(r);
    return out;
  }

  net::HttpRequest req;
  req.method = method;
  req.timeout = timeout_;
  std::string content_type = "application/json";
  std::string content_encoding;
  bool has_body = false;
  // The JSON body becomes a RawBody so one path below handles both kinds; its gzip flag follows
  // the client setting.
  if (auto* json = std::get_if<nlohmann::json>(&body)) {
    // One JSON value and a line feed, as a stream encoder writes it. Texts
    // are not trusted to be UTF-8 (an option value may hold any bytes): each
    // invalid sequence is written as U+FFFD instead of failing the request.
    body = RawBody{json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                   "application/json", "", gzip_enabled_};
  }
  if (auto* raw = std::get_if<RawBody>(&body)) {
    has_body = true;
    content_type = raw->content_type;
    content_encoding = raw->content_encoding;
    // Both the client switch and the body's flag must be set; gzip then overrides any encoding the
    // RawBody named.
    if (gzip_enabled_ && raw->gzip_it) {
      req.body = Gzip(raw->data, compression_level_);
      content_encoding = "gzip";
    } else {
      req.body = std::move(raw->data);
    }
  }

  req.url = base_uri_ + "/v2" + path;
  if (!params.empty()) {
    std::string q;
    for (const auto& [k, v] : params) {  // std::map: sorted by name
      // {b:"2", a:"x y&z"} yields "?a=x+y%26z&b=2".
      q += q.empty() ? "?" : "&";
      q += QueryEscape(k) + "=" + QueryEscape(v);
    }
    req.url += q;
  }
  req.headers = headers_;
  req.headers.emplace_back("Content-Type", content_type);
  if (!content_encoding.empty()) req.headers.emplace_back("Content-Encoding", content_encoding);
  if (auto* rw = std::get_if<RawReply>(&reply)) {
    if (!rw->accept.empty()) SetHeader(req.headers, "Accept", rw->accept);
    if (!rw->accept_encoding.empty()) SetHeader(req.headers, "Accept-Encoding", rw->accept_encoding);
  }

  auto sent = transport_->Do(req);
  // Counted bytes are the body as sent, i.e. after compression.
  size_t body_bytes = has_body ? req.body.size() : 0;
  bool consumed = false;
  if (!sent.ok()) {
    out.error = sent.status();
  } else {
    out.response = std::move(*sent);
    net::HttpResponse& resp = *out.response;
    // A redirect with Location is refused, not followed; one without Location falls through and
    // reports its status like any code above 299.
    if (IsRedirect(resp.code) && !resp.Header("Location").empty()) {
      out.error = base::Status::Error(net::RequestErrorText(req, "api-client does not follow HTTP redirects"));
    } else if (resp.code > 299) {
      out.error = base::Status::Error(
          fmt::format("HTTP Status Code: {} [sending {} bytes]", resp.status, body_bytes));
    }
    bool want = !std::holds_alternative<std::monostate>(reply);
    // Replies are read only with a target, a non-zero length (negative qualifies), no HEAD and no
    // redirect; a JSON target is filled even on an error status.
    if (want && resp.content_length != 0 && method != "HEAD" && !IsRedirect(resp.code)) {
      consumed = true;
      if (auto* target = std::get_if<nlohmann::json*>(&reply)) {
        // An empty body is an error only if a positive length was announced and no earlier error
        // is set.
        if (resp.body.empty()) {
          if (resp.content_length > 0 && out.error.ok()) {
            out.error = base::Status::Error("unexpected EOF");
          }
        } else {
          // Bad JSON yields a discarded value, not an exception; an earlier status error keeps
          // priority.
          auto parsed = nlohmann::json::parse(resp.body, nullptr, false);
          if (parsed.is_discarded()) {
            if (out.error.ok()) out.error = base::Status::Error("invalid JSON in reply");
          } else {
            **target = std::move(parsed);
          }
        }
      } else if (auto* rw = std::get_if<RawReply>(&reply); rw && rw->out) {
        *rw->out = resp.body;
      }
    }
  }

  {
    // Every request that reached the transport counts, failed or not; byte totals grow only when a
    // body was sent.
    std::lock_guard lock(stats_mu_);
    stats_.request_count += 1;
    if (body_bytes > 0) {
      stats_.bytes_sent += body_bytes;
      stats_.bytes_by_area[Area(path)] += body_bytes;
    }
  }
  // Only replies nobody read are logged, with their size and a 50-byte preview.
  if (out.response && !consumed && logging_ && !out.response->body.empty()) {
    log::Warnf("{} {} unexpected payload[{}] {}", method, path, out.response->body.size(),
               PayloadPreview(out.response->body));
  }
  return out;
}

base::Status ApiClient::CheckIn(uint64_t host, const std::string& agent,
                                const AgentStatus& status, long* http_code,
                                std::string* http_status) {
  ApiResult r = MakeRequest("POST", fmt::format("/hosts/{}/agents/{}/checkin", host, agent), {},
                            nlohmann::json(status), {});
  if (r.response) {
    // Filled whenever a response arrived, HTTP errors included; untouched on transport failure.
    if (http_code) *http_code = r.response->code;
    if (http_status) *http_status = r.response->status;
  }
  return r.error;
}

base::Status ApiClient::PublishFeatures(uint64_t host, const std::string& agent,
                                        const std::vector<AgentFeature>& features) {
  return MakeRequest("POST", fmt::format("/hosts/{}/agents/{}/features", host, agent), {},
                     nlohmann::json(features), {})
      .error;
}

base::Result<std::map<std::string, std::string>> ApiClient::GetConfig(uint64_t host,
                                                                      const std::string& agent) {
  nlohmann::json reply;
  // The empty object still goes out as a gzipped "{}" body.
  ApiResult r = MakeRequest("GET", fmt::format("/hosts/{}/agents/{}/config", host, agent), {},
                            nlohmann::json::object(), &reply);
  if (!r.error.ok()) return r.error;
  std::map<std::string, std::string> out;
  // A missing reply leaves reply null, meaning no options rather than an error.
  if (reply.is_null()) return out;
  if (!reply.is_object()) {
    return base::Status::Error("json: cannot unmarshal " + std::string(reply.type_name()) +
                               " into a map of strings");
  }
  // The first non-string value, as in {"debug":true}, fails the whole call with its key named.
  for (const auto& [k, v] : reply.items()) {
    if (!v.is_string()) {
      return base::Status::Error("json: cannot unmarshal " + std::string(v.type_name()) +
                                 " into the string value of " + k);
    }
    out[k] = v.get<std::string>();
  }
  return out;
}

base::Status ApiClient::ReportConfig(uint64_t host, const std::string& agent, ConfigData config) {
  // config is a copy, so masking never touches the caller's; empty and absent "secret-" values go
  // out unchanged.
  for (auto& [name, elem] : config.elems) {
    if (name.starts_with("secret-") && elem.value && !elem.value->empty()) elem.value = "secret";
  }
  // Reading into a throwaway value marks the reply consumed, so it is not logged as unexpected.
  nlohmann::json reply;
  return MakeRequest("PUT", fmt::format("/hosts/{}/agents/{}/config/current?version=1", host, agent),
                     {}, nlohmann::json(config), &reply)
      .error;
}

base::Status ApiClient::SendProfile(uint64_t host, const std::string& agent,
                                    const std::string& name, std::string_view bytes) {
  // Bytes 01 02 03 go out as the JSON string "AQID".
  return MakeRequest("POST", fmt::format("/hosts/{}/agents/{}/profiles/{}", host, agent, name), {},
                     nlohmann::json(base::Base64(bytes)), {})
      .error;
}

base::Status ApiClient::CreateEvent(Event event) {
  if (event.group.empty()) event.group = "system";
  return MakeRequest("POST", "/events", {}, nlohmann::json(event), {}).error;
}

base::Status ApiClient::BulkCreate(const std::vector<Query>& queries) {
  return MakeRequest("PUT", "/queries", {}, nlohmann::json(queries), {}).error;
}

ApiStats ApiClient::GetStats() const {
  std::lock_guard lock(stats_mu_);
  return stats_;
}

ApiStats GetAllApiStats() {
  ApiStats total;
  std::lock_guard lock(g_clients_mu);
  // Clients cannot leave the set meanwhile, since their destructors wait on g_clients_mu.
  for (const ApiClient* c : g_clients) {
    ApiStats s = c->GetStats();
    total.request_count += s.request_count;
    total.bytes_sent += s.bytes_sent;
    for (const auto& [area, n] : s.bytes_by_area) total.bytes_by_area[area] += n;
  }
  return total;
}

}  // namespace nb::delivery

// The JSON records the monitoring API takes and gives, with their keys as the
// service spells them. Keys marked omitempty in the comments are left out when
// the field is empty or zero.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "status/task_status.h"

namespace nb::delivery {

// Check-in body.
struct AgentStatus {
  int pid = 0;
  std::string version;
  uint32_t started = 0;
  std::string sha;
  uint32_t ts = 0;
  std::vector<status::AgentTaskStatus> tasks;
};
void to_json(nlohmann::json& j, const AgentStatus& s);

// One feature's published state; the features body is a list of these.
struct AgentFeature {
  std::string name;
  std::string description;
  std::string state;
  std::string severity;
  std::string extra;
  std::map<std::string, std::string> attributes;  // omitempty
  uint32_t ts = 0;
  bool operator==(const AgentFeature&) const = default;
};
void to_json(nlohmann::json& j, const AgentFeature& f);

// One option in the configuration report.
struct ConfigElem {
  std::optional<std::string> value;  // null when absent
  std::string source;                // omitempty
  bool sensitive = false;            // omitempty
};
struct ConfigData {
  std::map<std::string, ConfigElem> elems;  // under the key "Elems"
};
void to_json(nlohmann::json& j, const ConfigData& c);

struct Event {
  uint32_t start = 0;
  std::string uuid;
  uint64_t host = 0;
  std::string type;
  std::string category;  // omitempty
  std::string group;
  std::string metric;
  double duration = 0;
  std::string level;
  double score = 0;
  uint64_t digest = 0;  // written as a decimal string
  std::string message;
  std::string meta;
  std::string action;     // omitempty
  uint32_t alert = 0;     // omitempty
  bool internal = false;  // omitempty
  bool resolved = false;  // omitempty
};
void to_json(nlohmann::json& j, const Event& e);

// A digest text for the upload queue.
struct Query {
  uint64_t id = 0;  // written as a decimal string
  uint32_t created = 0;
  std::string type;
  std::string digest;
  std::map<std::string, std::vector<std::string>> tags;
  bool operator==(const Query&) const = default;
};
void to_json(nlohmann::json& j, const Query& q);

// A full-text query sample. It travels to the metrics agent over the agent
// link; this is its JSON form for any JSON use (text as base64).
struct RuleResult {
  std::string id;
  std::string message;  // omitempty
};
struct ExplainError {
  int code = 0;
  std::string code_str;
  std::string message;
};
struct QuerySample {
  uint64_t query = 0;  // written as a decimal string
  std::string database;
  std::string user;
  std::string origin;
  std::string application_name;
  uint64_t host = 0;
  uint32_t ts = 0;
  double latency = 0;  // seconds
  std::string text;    // bytes
  bool truncated = false;
  std::string sample_error;     // omitempty
  uint32_t sample_warnings = 0;  // omitempty
  std::optional<nlohmann::json> plan;  // omitempty
  std::vector<RuleResult> failed_rules;
  std::optional<ExplainError> explain_error;  // omitempty
  std::string connection_id;                  // omitempty
  std::map<std::string, std::string> internal;  // never written as JSON
  std::string text_empty_reason;                // omitempty
};
void to_json(nlohmann::json& j, const QuerySample& s);

}  // namespace nb::delivery

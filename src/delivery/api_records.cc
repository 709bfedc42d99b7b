/*
 * Serializes the API records through nlohmann's to_json hooks, which ApiClient reaches by
 * constructing nlohmann::json from a record. Omitempty fields are written only when non-empty or
 * non-zero, 64-bit identifiers as decimal strings, byte texts as base64.
 */
#include "delivery/api_records.h"

#include "base/base64.h"

namespace nb::delivery {

void to_json(nlohmann::json& j, const AgentStatus& s) {
  j = {{"pid", s.pid},   {"version", s.version}, {"started", s.started},
       {"sha", s.sha},   {"ts", s.ts},           {"tasks", s.tasks}};
}

void to_json(nlohmann::json& j, const AgentFeature& f) {
  j = {{"name", f.name},   {"description", f.description}, {"state", f.state},
       {"severity", f.severity}, {"extra", f.extra},        {"ts", f.ts}};
  // attributes appears only when it has entries.
  if (!f.attributes.empty()) j["attributes"] = f.attributes;
}

void to_json(nlohmann::json& j, const ConfigData& c) {
  nlohmann::json elems = nlohmann::json::object();
  for (const auto& [name, e] : c.elems) {
    // An absent value is written as null rather than left out; source and sensitive are dropped
    // when empty or false.
    nlohmann::json v = {{"value", e.value ? nlohmann::json(*e.value) : nlohmann::json(nullptr)}};
    if (!e.source.empty()) v["source"] = e.source;
    if (e.sensitive) v["sensitive"] = true;
    elems[name] = std::move(v);
  }
  j = {{"Elems", std::move(elems)}};
}

void to_json(nlohmann::json& j, const Event& e) {
  j = {{"start", e.start},   {"uuid", e.uuid},         {"host", e.host},
       {"type", e.type},     {"group", e.group},       {"metric", e.metric},
       {"duration", e.duration}, {"level", e.level},   {"score", e.score},
       {"digest", std::to_string(e.digest)},           {"message", e.message},
       {"meta", e.meta}};
  if (!e.category.empty()) j["category"] = e.category;
  if (!e.action.empty()) j["action"] = e.action;
  if (e.alert != 0) j["alert"] = e.alert;
  if (e.internal) j["internal"] = true;
  if (e.resolved) j["resolved"] = true;
}

void to_json(nlohmann::json& j, const Query& q) {
  j = {{"id", std::to_string(q.id)}, {"created", q.created}, {"type", q.type},
       {"digest", q.digest}};
  // A nil map is written as null, an empty one as {}.
  j["tags"] = q.tags.empty() ? nlohmann::json(nullptr) : nlohmann::json(q.tags);
}

void to_json(nlohmann::json& j, const QuerySample& s) {
  // The query id goes out as a decimal string, and text as base64 since it may hold any bytes.
  j = {{"query", std::to_string(s.query)}, {"db", s.database}, {"user", s.user},
       {"origin", s.origin}, {"applicationName", s.application_name}, {"host", s.host},
       {"ts", s.ts}, {"latency", s.latency}, {"text", base::Base64(s.text)},
       {"truncated", s.truncated}};
  if (!s.sample_error.empty()) j["sampleerror"] = s.sample_error;
  if (s.sample_warnings != 0) j["samplewarnings"] = s.sample_warnings;
  if (s.plan && !s.plan->is_null()) j["plan"] = *s.plan;
  // FailedRules is null with no failures, else a list of {id} objects carrying message only when
  // set.
  nlohmann::json rules = nullptr;
  if (!s.failed_rules.empty()) {
    rules = nlohmann::json::array();
    for (const RuleResult& r : s.failed_rules) {
      nlohmann::json rj = {{"id", r.id}};
      if (!r.message.empty()) rj["message"] = r.message;
      rules.push_back(std::move(rj));
    }
  }
  j["FailedRules"] = std::move(rules);
  // When present, explainError carries all three keys; the internal map is never written.
  if (s.explain_error) {
    j["explainError"] = {{"code", s.explain_error->code},
                         {"codeStr", s.explain_error->code_str},
                         {"message", s.explain_error->message}};
  }
  if (!s.connection_id.empty()) j["connectionId"] = s.connection_id;
  if (!s.text_empty_reason.empty()) j["textEmptyReason"] = s.text_empty_reason;
}

}  // namespace nb::delivery

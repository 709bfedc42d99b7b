// Mode "events": decodes the MongoDB traffic of every connection and prints
// one JSON line per query event, in the order the decoders emitted them.
// Strings from the traffic that are not valid UTF-8 are printed with U+FFFD
// in place of the bad bytes.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "nb-docdb-digest_modes.h"

namespace nb::digest_tool {

QueryEventMode::QueryEventMode() {
  collector_ = std::thread([this] {
    while (auto ev = events_.Recv()) Consume(*ev);
  });
}

QueryEventMode::~QueryEventMode() {
  events_.Close();
  if (collector_.joinable()) collector_.join();
}

tcp::TcpConnectionHandlerFactory QueryEventMode::Factory() {
  return mongo::MongoHandlerFactory(events_);
}

void QueryEventMode::Finish() {
  events_.Close();
  collector_.join();
  Done();
}

namespace {

int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }

class EventsMode : public QueryEventMode {
 protected:
  void Consume(const std::shared_ptr<mongo::QueryEvent>& ev) override {
    mongo::QueryEvent& e = *ev;
    const auto* m = dynamic_cast<const mongo::MongoQueryEvent*>(&e);
    nlohmann::json tags = nlohmann::json::array();
    for (const digest::Tag& t : e.Tags()) tags.push_back({t.Name, t.Value});
    const nlohmann::json line = {
        {"query_id", fmt::format("{:016x}", e.QueryID())},
        {"request_id", m != nullptr ? m->requestID : 0},
        {"digest", e.Digest()},
        {"verb", e.Verb()},
        {"action", e.Action()},
        {"database", e.Database()},
        {"collection", m != nullptr ? m->collection : ""},
        {"user", e.User()},
        {"origin", e.Origin()},
        {"ts_ns", Nanos(e.Timestamp().time_since_epoch())},
        {"duration_ns", Nanos(e.GetDuration())},
        {"error", e.Error()},
        {"warnings", e.Warnings()},
        {"tags", std::move(tags)},
        {"truncated", e.DigestIsTruncated()},
        {"slow", e.SlowQueryFlag()},
        {"text", e.TextIsEmpty() ? std::string() : e.Text()},
    };
    std::string s = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    s.push_back('\n');
    std::fwrite(s.data(), 1, s.size(), stdout);
  }
  void Done() override {}
};

}  // namespace

std::unique_ptr<Mode> MakeEventsMode() { return std::make_unique<EventsMode>(); }

}  // namespace nb::digest_tool

// Mode "events": decodes the MongoDB traffic of every connection and prints
// one JSON line per query event, in the order the decoders emitted them.
// Strings from the traffic that are not valid UTF-8 are printed with U+FFFD
// in place of the bad bytes.

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "nb-docdb-digest_json_line.h"
#include "nb-docdb-digest_modes.h"

namespace nb::digest_tool {

namespace {

int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }

class EventsMode : public QueryEventMode {
 protected:
  void Consume(const std::shared_ptr<mongo::QueryEvent>& ev) override {
    mongo::QueryEvent& e = *ev;
    const auto* m = dynamic_cast<const mongo::MongoQueryEvent*>(&e);
    line_.Clear();
    JsonLine json(line_);
    json.Str("action", e.Action())
        .Str("collection", m != nullptr ? std::string_view(m->collection) : std::string_view())
        .Str("database", e.Database())
        .Str("digest", e.Digest())
        .Int("duration_ns", Nanos(e.GetDuration()))
        .Str("error", e.Error())
        .Str("origin", e.Origin())
        .Hex16("query_id", e.QueryID())
        .Int("request_id", m != nullptr ? m->requestID : 0)
        .Bool("slow", e.SlowQueryFlag())
        .Tags("tags", e.Tags());
    // The text not yet rendered goes into the line as it is rendered, escaped
    // once; what holds bytes above ASCII goes the library's way.
    const bool rendered_escaped = m != nullptr && m->text.empty() && m->uncookedText != nullptr &&
                                  json.StrEscapedBy("text", [m](LineBuffer& out) {
                                    return m->uncookedText->AppendEscaped(out);
                                  });
    if (!rendered_escaped) json.Str("text", e.TextIsEmpty() ? std::string_view() : e.Text());
    json.Bool("truncated", e.DigestIsTruncated())
        .Int("ts_ns", Nanos(e.Timestamp().time_since_epoch()))
        .Str("user", e.User())
        .Str("verb", e.Verb())
        .Int("warnings", e.Warnings())
        .End();
    const std::string_view line = line_.View();
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  void Done() override {}
  bool PrintsAsItGoes() const override { return true; }
  // Rendering an event's line costs about half as much as decoding it.
  bool ConsumesInRuns() const override { return true; }

 private:
  LineBuffer line_;  // reused: one line's worth of memory for the whole run
};

}  // namespace

std::unique_ptr<Mode> MakeEventsMode() { return std::make_unique<EventsMode>(); }

}  // namespace nb::digest_tool

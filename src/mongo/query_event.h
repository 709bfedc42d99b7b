// QueryEvent: one observed database operation (a request matched with its
// reply where one exists), read by every metric, filter and sampling task
// only through this interface. The interface is protocol-neutral; some
// operations are filled only by other database protocols. Texts and tags are
// returned as views and references into storage the event owns: reading an
// event copies nothing, and what is read stays valid while the event lives.
//
// MongoQueryEvent is the MongoDB record behind it. The decoder creates it on
// the task that feeds its connection, completes it when the reply is matched,
// and hands it over on the events queue; after that only Text() writes to it
// (its cache), and consumers call Text() from one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digest/bson_stringer.h"
#include "digest/process_settings.h"
#include "digest/tags.h"

namespace nb::mongo {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

class QueryEvent {
 public:
  virtual ~QueryEvent() = default;
  virtual std::string_view Action() const = 0;
  virtual uint64_t AffectedRows() const = 0;
  virtual std::string_view ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual std::string_view ConnectionId() const = 0;
  virtual std::string_view Database() const = 0;
  virtual std::string_view Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual Duration GetDuration() const = 0;
  virtual std::string_view Error() const = 0;
  virtual uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual Duration LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual std::string_view Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual uint64_t SentRows() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual const std::vector<digest::Tag>& Tags() const = 0;
  // The full query text, rendered (and cached) on first use.
  virtual std::string_view Text() = 0;
  virtual std::string_view TextEmptyReason() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual TimePoint Timestamp() const = 0;
  virtual std::string_view User() const = 0;
  virtual std::string_view Verb() const = 0;
  virtual uint32_t Warnings() const = 0;
  // The raw request for query samples: "bson" -> the request as captured,
  // "collection" -> its bytes (when known), "find" -> {1} (for a find);
  // nullopt when there is no raw request.
  virtual std::optional<std::map<std::string, std::vector<uint8_t>>> Internal() const {
    return std::nullopt;
  }
};

inline constexpr char kUnknownUser[] = "unknown_user";

// The MongoDB record. Fields are public: the decoder fills them; consumers
// use the interface.
class MongoQueryEvent final : public QueryEvent {
 public:
  uint64_t query = 0;  // digest identifier of `digest`
  std::string database;
  std::string collection;
  std::string origin;
  std::string user = kUnknownUser;
  std::string action;
  std::string verb;
  std::string text;  // rendered full text; empty until first rendered
  std::string digest;
  std::string errors;
  std::vector<digest::Tag> tags;
  std::unique_ptr<digest::BsonStringer> uncookedText;  // renders `text` on demand
  TimePoint timestamp{};
  Duration duration{0};
  uint32_t warnings = 0;
  uint32_t requestID = 0;  // the request id its reply answered; 0 when none was expected
  bool truncated = false;
  bool itsAfind = false;
  std::string textEmptyReason;

  std::string_view Action() const override { return action; }
  uint64_t AffectedRows() const override { return 0; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return database; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  Duration GetDuration() const override { return duration; }
  std::string_view Error() const override { return errors; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  Duration LockTime() const override { return Duration(0); }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return query; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override { return duration > digest::SlowQueryThreshold(); }
  const std::vector<digest::Tag>& Tags() const override { return tags; }
  std::string_view Text() override;
  std::string_view TextEmptyReason() const override { return textEmptyReason; }
  bool TextIsEmpty() const override { return !uncookedText && text.empty(); }
  TimePoint Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }

  std::optional<std::map<std::string, std::vector<uint8_t>>> Internal() const override;
};

// A new, default event for the calling thread to fill. Events come from a
// ring kept by each thread that makes them: one whose consumers have all let
// go is cleared and handed out again, so that neither the record nor its
// shared count is allocated again, its texts keep their storage, and what it
// owned is freed here, on the thread that allocated it, not on whichever
// consumer dropped it last. The ring holds at most kEventRing events: as
// many as were in flight at once, up to that bound. A text whose storage
// grew past kKeptTextCapacity (the full text of a large insert) gives it back
// when its event is reused, so that the ring never keeps more than that per
// text however large the requests it once carried.
std::shared_ptr<MongoQueryEvent> NewMongoQueryEvent();
inline constexpr size_t kEventRing = 1024;
inline constexpr size_t kKeptTextCapacity = 4096;

}  // namespace nb::mongo

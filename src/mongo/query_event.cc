#include "mongo/query_event.h"

#include <atomic>
#include <list>

namespace nb::mongo {

namespace {

// Clears a string but keeps its storage, unless that grew past
// kKeptTextCapacity.
void clearText(std::string& t) {
  if (t.capacity() > kKeptTextCapacity) {
    std::string().swap(t);
  } else {
    t.clear();
  }
}

// Gives every field the value a new event has, field by field: building a new
// event and moving it in costs several times more. A field added to the
// record is reset here too (QueryEventTest.RingHandsOutOnlyReleasedEventsCleared
// compares a reused event with a new one).
void clearForReuse(MongoQueryEvent& e) {
  e.query = 0;
  for (std::string* t : {&e.database, &e.collection, &e.origin, &e.user, &e.action, &e.verb,
                         &e.text, &e.digest, &e.errors, &e.textEmptyReason}) {
    clearText(*t);
  }
  e.user = kUnknownUser;
  std::vector<digest::Tag>().swap(e.tags);  // its storage came from the request's parse
  digest::BsonStringer::Recycle(std::move(e.uncookedText));
  e.timestamp = TimePoint{};
  e.duration = Duration(0);
  e.warnings = 0;
  e.requestID = 0;
  e.truncated = false;
  e.itsAfind = false;
}

class EventRing {
 public:
  std::shared_ptr<MongoQueryEvent> Take() {
    if (!ring_.empty()) {
      std::shared_ptr<MongoQueryEvent>& e = *next_;
      if (++next_ == ring_.end()) next_ = ring_.begin();
      if (e.use_count() == 1) {
        // The ring's is the only reference left: the consumers' reads of the
        // event happened before they let go of it (a release), seen here.
        std::atomic_thread_fence(std::memory_order_acquire);
        clearForReuse(*e);
        return e;
      }
      // Still held (a request waiting for its reply, a full queue): skipped
      // until the ring comes round again.
    }
    auto e = std::make_shared<MongoQueryEvent>();
    if (ring_.size() < kEventRing) {
      // Placed just behind the ring's turn, so that it comes round again
      // last; a list, so that no other event moves.
      ring_.insert(next_, e);
      if (next_ == ring_.end()) next_ = ring_.begin();
    }
    return e;
  }

 private:
  std::list<std::shared_ptr<MongoQueryEvent>> ring_;
  std::list<std::shared_ptr<MongoQueryEvent>>::iterator next_ = ring_.end();
};

}  // namespace

std::shared_ptr<MongoQueryEvent> NewMongoQueryEvent() {
  thread_local EventRing ring;
  return ring.Take();
}

std::string_view MongoQueryEvent::Text() {
  if (!text.empty()) return text;
  if (uncookedText) {
    text = uncookedText->String();
    if (text.empty()) uncookedText.reset();
  }
  return text;
}

std::optional<std::map<std::string, std::vector<uint8_t>>> MongoQueryEvent::Internal() const {
  if (!uncookedText) return std::nullopt;
  std::vector<uint8_t> raw = uncookedText->Raw();
  if (raw.empty()) return std::nullopt;
  std::map<std::string, std::vector<uint8_t>> m;
  m["bson"] = std::move(raw);
  if (!collection.empty())
    m["collection"] = std::vector<uint8_t>(collection.begin(), collection.end());
  if (itsAfind) m["find"] = {1};
  return m;
}

}  // namespace nb::mongo

#include "mongo/query_event.h"

namespace nb::mongo {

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

#include "config/list_values.h"

#include <algorithm>

#include "config/split.h"
#include "log/log.h"

namespace nb::config {

base::Status StringSlice::Set(std::string_view text) {
  std::vector<std::string> items;
  for (auto item : SplitText(text, ',')) {
    if (!item.empty()) items.emplace_back(item);
  }
  if (items.empty()) return base::Status::Error("empty list");
  items_ = std::move(items);
  return {};
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ',';
    out += items_[i];
  }
  return out;
}

bool StringSlice::Contains(std::string_view item) const {
  return std::find(items_.begin(), items_.end(), item) != items_.end();
}

StringChoose StringChoose::Make(std::string def, const std::vector<std::string>& others) {
  std::map<std::string, int> choices{{def, 0}};
  for (const auto& o : others) choices.emplace(o, 0);
  return StringChoose(std::move(choices), std::move(def));
}

StringChoose StringChoose::WithMap(std::map<std::string, int> choices, std::string def) {
  if (!choices.contains(def)) {
    log::Fatalf("Invalid StringChoose map default option [{}]", def);
  }
  return StringChoose(std::move(choices), std::move(def));
}

base::Status StringChoose::Set(std::string_view text) {
  auto it = choices_.find(text);
  if (it == choices_.end()) return base::Status::Error("value not allowed");
  choice_ = it->first;
  return {};
}

base::Status Delimiters::Set(std::string_view text) {
  if (text.size() > 2) return base::Status::Error("too many delimiters provided");
  std::string padded(text);
  padded.resize(2, ' ');
  text_ = std::move(padded);
  return {};
}

}  // namespace nb::config

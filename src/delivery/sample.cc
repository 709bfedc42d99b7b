#include "delivery/sample.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace nb::delivery {

void Specimens::Add(std::string_view name, double value, char type) { Add(name, {}, value, type); }

namespace {

// Copies the bytes of `s` to `to`. Metric names and their suffixes are mostly
// 4 to 32 bytes: two overlapping moves of a fixed size copy them, where a
// memcpy call costs several times as much.
inline char* Put(char* to, std::string_view s) {
  const char* from = s.data();
  const size_t n = s.size();
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n >= 16) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
  return to + n;
}

}  // namespace

Specimens::Specimens(const Specimens& o)
    : entries_(o.entries_),
      ordered_(o.ordered_),
      names_(std::make_unique_for_overwrite<char[]>(o.used_)),
      used_(o.used_),
      room_(o.used_) {
  if (used_ != 0) std::memcpy(names_.get(), o.names_.get(), used_);
}

Specimens::Specimens(Specimens&& o) noexcept
    : entries_(std::exchange(o.entries_, {})),
      ordered_(std::exchange(o.ordered_, 0)),
      names_(std::move(o.names_)),
      used_(std::exchange(o.used_, 0)),
      room_(std::exchange(o.room_, 0)) {}

Specimens& Specimens::operator=(const Specimens& o) {
  if (this != &o) *this = Specimens(o);
  return *this;
}

Specimens& Specimens::operator=(Specimens&& o) noexcept {
  if (this != &o) {
    entries_ = std::exchange(o.entries_, {});
    ordered_ = std::exchange(o.ordered_, 0);
    names_ = std::move(o.names_);
    used_ = std::exchange(o.used_, 0);
    room_ = std::exchange(o.room_, 0);
  }
  return *this;
}

void Specimens::Add(std::string_view prefix, std::string_view suffix, double value, char type) {
  const size_t offset = used_;
  const size_t size = prefix.size() + suffix.size();
  if (room_ - used_ < size) {
    room_ = std::max(room_ * 2, used_ + size + 256);
    std::unique_ptr<char[]> grown = std::make_unique_for_overwrite<char[]>(room_);
    if (used_ != 0) std::memcpy(grown.get(), names_.get(), used_);
    names_ = std::move(grown);
  }
  Put(Put(names_.get() + offset, prefix), suffix);
  used_ += size;
  entries_.push_back(
      {static_cast<uint32_t>(offset), static_cast<uint32_t>(size), Specimen{value, type}});
}

const std::vector<Specimens::Entry>& Specimens::Ordered() const {
  if (ordered_ == entries_.size()) return entries_;
  auto less = [&](const Entry& a, const Entry& b) { return NameOf(a) < NameOf(b); };
  // Producers add most names in order. The entries that keep the order stay
  // where they are; the others (strays) are sorted apart and merged in. Of
  // equal names the one added last ends its run: a stray's equals that stayed
  // were all added before it (any added later is above the stray), the merge
  // puts them first, and the sort of the strays is stable. No second copy of
  // the entries: a sample may hold tens of thousands.
  std::vector<Entry> strays;
  size_t kept = 0;
  for (const Entry& e : entries_) {
    if (kept > 0 && less(e, entries_[kept - 1])) {
      strays.push_back(e);
    } else {
      entries_[kept++] = e;
    }
  }
  entries_.resize(kept);
  if (!strays.empty()) {
    std::stable_sort(strays.begin(), strays.end(), less);
    // Merged from the back, in place: of equal names the stray goes last.
    size_t i = kept, j = strays.size(), k = kept + strays.size();
    entries_.resize(k);
    while (j > 0) {
      if (i > 0 && less(strays[j - 1], entries_[i - 1])) {
        entries_[--k] = entries_[--i];
      } else {
        entries_[--k] = strays[--j];
      }
    }
  }
  size_t n = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + 1 < entries_.size() && NameOf(entries_[i]) == NameOf(entries_[i + 1])) continue;
    entries_[n++] = entries_[i];
  }
  entries_.resize(n);
  ordered_ = n;
  return entries_;
}

Specimens::const_iterator Specimens::find(std::string_view name) const {
  const std::vector<Entry>& e = Ordered();
  auto it = std::lower_bound(e.begin(), e.end(), name,
                             [&](const Entry& a, std::string_view n) { return NameOf(a) < n; });
  if (it == e.end() || NameOf(*it) != name) return end();
  return {this, &*it};
}

const Specimen& Specimens::at(std::string_view name) const {
  const_iterator it = find(name);
  if (it == end()) throw std::out_of_range("no specimen " + std::string(name));
  return it.e_->specimen;
}

std::vector<Observation> GetObservations(const Sample& sample) {
  std::vector<Observation> out;
  out.reserve(sample.points.size());
  for (const auto& [name, sp] : sample.points) {
    out.push_back(
        Observation{sample.host, std::string(name), sp.value, sp.type, sample.timestamp, 0});
  }
  return out;
}

}  // namespace nb::delivery

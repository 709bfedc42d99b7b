#include "delivery/sample.h"

#include <algorithm>
#include <stdexcept>

namespace nb::delivery {

void Specimens::Add(std::string_view name, double value, char type) { Add(name, {}, value, type); }

void Specimens::Add(std::string_view prefix, std::string_view suffix, double value, char type) {
  const size_t offset = names_.size();
  names_.append(prefix).append(suffix);
  entries_.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(names_.size() - offset),
                      Specimen{value, type}});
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

// Metric records: what every producer puts on the stats queue once a second
// and what the aggregator sender turns into observations on the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nb::delivery {

// One metric value. Type codes: 'c' a count for the sample's second, 'd' a
// running total since the producer started, 'g' a plain value, 't' a duration
// in nanoseconds.
struct Specimen {
  double value = 0;
  char type = 'g';
  bool operator==(const Specimen&) const = default;
};

// A sample's specimens by name, read in name order (bytewise); a name added
// twice keeps the value added last. A producer adds thousands of names a
// second: they go into one buffer, not a string each, and are put in order
// once, when the specimens are first read after being added to.
class Specimens {
  struct Entry {
    uint32_t offset;
    uint32_t size;
    Specimen specimen;
  };

 public:
  using value_type = std::pair<std::string_view, Specimen>;

  Specimens() = default;
  Specimens(const Specimens& o);
  Specimens(Specimens&& o) noexcept;
  Specimens& operator=(const Specimens& o);
  Specimens& operator=(Specimens&& o) noexcept;

  class const_iterator {
   public:
    struct Arrow {
      value_type v;
      const value_type* operator->() const { return &v; }
    };
    value_type operator*() const { return {s_->NameOf(*e_), e_->specimen}; }
    Arrow operator->() const { return {**this}; }
    const_iterator& operator++() {
      ++e_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return e_ == o.e_; }

   private:
    friend class Specimens;
    const_iterator(const Specimens* s, const Entry* e) : s_(s), e_(e) {}
    const Specimens* s_;
    const Entry* e_;
  };

  void Add(std::string_view name, double value, char type);
  // The name is `prefix` followed by `suffix`.
  void Add(std::string_view prefix, std::string_view suffix, double value, char type);

  size_t size() const { return Ordered().size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return {this, Ordered().data()}; }
  const_iterator end() const {
    const std::vector<Entry>& e = Ordered();
    return {this, e.data() + e.size()};
  }
  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }
  size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
  // Throws std::out_of_range when there is no such name.
  const Specimen& at(std::string_view name) const;

 private:
  std::string_view NameOf(const Entry& e) const { return {names_.get() + e.offset, e.size}; }
  // The entries sorted by name, one per name.
  const std::vector<Entry>& Ordered() const;

  // Reading puts the entries in order: a sample belongs to one task at a time.
  mutable std::vector<Entry> entries_;
  mutable size_t ordered_ = 0;  // entries_[0, ordered_) are sorted and unique
  // The names end to end in names_[0, used_) of room_ bytes: a name is
  // written into the room by a few fixed-size moves instead of two appends,
  // and the room is not cleared beforehand.
  std::unique_ptr<char[]> names_;
  size_t used_ = 0;
  size_t room_ = 0;
};

// One producer's metrics for one whole second, keyed by specimen name.
struct Sample {
  uint64_t host = 0;
  uint32_t timestamp = 0;
  Specimens points;

  void Add(std::string_view name, double value, char type) { points.Add(name, value, type); }
};

// One specimen as it goes on the wire; rate is always 0 in this agent.
struct Observation {
  uint64_t host = 0;
  std::string name;
  double value = 0;
  char type = 'g';
  uint32_t timestamp = 0;
  double rate = 0;
  bool operator==(const Observation&) const = default;
};

// One observation per specimen, host and time stamp from the sample.
std::vector<Observation> GetObservations(const Sample& sample);

}  // namespace nb::delivery

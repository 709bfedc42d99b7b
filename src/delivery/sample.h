// Metric records: what every producer puts on the stats queue once a second
// and what the aggregator sender turns into observations on the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nb::delivery {

// One metric value. Type codes: 'c' a count for the sample's second, 'd' a
// running total since the producer started, 'g' a plain value, 't' a duration
// in nanoseconds.
struct Specimen {
  std::string name;
  double value = 0;
  char type = 'g';
  bool operator==(const Specimen&) const = default;
};

// One producer's metrics for one whole second, keyed by specimen name.
struct Sample {
  uint64_t host = 0;
  uint32_t timestamp = 0;
  std::map<std::string, Specimen> points;

  void Add(std::string name, double value, char type) {
    points[name] = Specimen{name, value, type};
  }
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

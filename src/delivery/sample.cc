#include "delivery/sample.h"

namespace nb::delivery {

std::vector<Observation> GetObservations(const Sample& sample) {
  std::vector<Observation> out;
  out.reserve(sample.points.size());
  for (const auto& [key, sp] : sample.points) {
    out.push_back(Observation{sample.host, sp.name, sp.value, sp.type, sample.timestamp, 0});
  }
  return out;
}

}  // namespace nb::delivery

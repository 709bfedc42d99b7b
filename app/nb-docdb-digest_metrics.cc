// Mode "metrics": decodes the MongoDB traffic of every connection and runs
// the per-digest metrics over the resulting query events on the capture's own
// clock (see nb-docdb-digest_seconds.h). Each observation is printed as
// "second name value type" (host 0), the value in the aggregator text form.

#include <fmt/format.h>

#include <cstdio>

#include "delivery/aggregator_wire.h"
#include "nb-docdb-digest_modes.h"
#include "nb-docdb-digest_seconds.h"

namespace nb::digest_tool {

namespace {

class MetricsMode : public PerSecondMode {
 protected:
  void OnSample(const delivery::Sample& s) override {
    std::string out;
    for (const auto& [name, sp] : s.points) {
      out += fmt::format("{} {} {} {}\n", s.timestamp, name, delivery::FormatPlainFloat(sp.value),
                         sp.type);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  // Seconds are printed as they close (see nb-docdb-digest_seconds.h).
  bool PrintsAsItGoes() const override { return true; }
};

}  // namespace

std::unique_ptr<Mode> MakeMetricsMode() { return std::make_unique<MetricsMode>(); }

}  // namespace nb::digest_tool

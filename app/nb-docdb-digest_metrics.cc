// Mode "metrics": decodes the MongoDB traffic of every connection and runs
// the per-digest metrics over the resulting query events on the capture's own
// clock (see nb-docdb-digest_seconds.h). Each observation is printed as
// "second name value type" (host 0), the value in the aggregator text form.

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "delivery/aggregator_wire.h"
#include "nb-docdb-digest_modes.h"
#include "nb-docdb-digest_seconds.h"

namespace nb::digest_tool {

namespace {

class MetricsMode : public PerSecondMode {
 protected:
  void OnSample(const delivery::Sample& s) override {
    out_.clear();
    char second[16];
    const std::string_view ts(second,
                              std::to_chars(second, second + sizeof second, s.timestamp).ptr);
    for (const auto& [name, sp] : s.points) {
      out_.append(ts).push_back(' ');
      out_.append(name).push_back(' ');
      delivery::AppendPlainFloat(out_, sp.value);
      out_.push_back(' ');
      out_.push_back(sp.type);
      out_.push_back('\n');
    }
    std::fwrite(out_.data(), 1, out_.size(), stdout);
  }
  // Seconds are printed as they close (see nb-docdb-digest_seconds.h).
  bool PrintsAsItGoes() const override { return true; }

 private:
  std::string out_;  // reused: one sample's lines
};

}  // namespace

std::unique_ptr<Mode> MakeMetricsMode() { return std::make_unique<MetricsMode>(); }

}  // namespace nb::digest_tool

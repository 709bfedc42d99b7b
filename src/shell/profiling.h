// Self-profiling: every interval the agent takes one profile of the chosen
// kind and uploads it to the monitoring API.
//
// Kinds and what this build gives for each:
//   cpu           processor time sampled over the interval (a CPU profile
//                 in the profiler library's own format)
//   heap          the allocator's state at the end of the interval (the C
//                 library's malloc_info XML)
//   threadcreate  the process's threads, one line each (id and name)
//   goroutine     every thread with its name, state and kernel wait channel
// "block" and "mutex" name profiles this runtime does not record: they are
// refused with a clear error rather than uploading empty profiles.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "delivery/api_client.h"

namespace nb::shell {

struct ProfileSpec {
  std::string kind;
  std::chrono::nanoseconds interval{0};
};

// Parses "kind/interval" ("cpu/30s").
base::Result<ProfileSpec> ParseProfileSpec(const std::string& spec);

// One profile of `kind` (not cpu) as it stands now.
base::Result<std::string> SnapshotProfile(const std::string& kind);

// Profiles and uploads for ever; returns only with an error (a bad spec, or
// a CPU profile that cannot be started).
base::Status Profile(std::shared_ptr<delivery::ApiClient> api, uint64_t host,
                     const std::string& agent, const std::string& spec);

}  // namespace nb::shell

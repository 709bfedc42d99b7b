// The report's charts, drawn as inline SVG by our own code: the per-second
// timeline (operations, p99 latency and errors over the capture, on labelled
// axes with units) and the small latency histogram of one digest. Tooltips
// are SVG <title> elements, so the charts need no script.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "nb-docdb-digest_html.h"
#include "nb-docdb-digest_latency_buckets.h"
#include "nb-docdb-digest_report_data.h"

namespace nb::digest_tool {

// Tick values from 0 to the first multiple of a "nice" step (1, 2, 2.5 or 5
// times a power of ten; at least 1 when `whole`) at or above `max`, in about
// `target` steps; `max` <= 0 counts as 1.
std::vector<double> NiceTicks(double max, int target, bool whole);

// The powers of ten [lo, hi] (lo < hi) of a log axis that holds every
// positive value from `min_positive` to `max`; (-1, 0) when there are none.
std::pair<int, int> LogDecades(double min_positive, double max);

// How many seconds the timeline draws as one point for a span of `seconds`:
// 1 up to an hour, then as many as keep it at 3600 points.
size_t TimelineGroup(size_t seconds);

// The timeline: one panel per series over the same time axis, one point per
// second of `seconds` on each line (per group of seconds past an hour: mean
// operations and errors per second, the worst second's p99); p99 latency on a
// log scale.
void TimelineSvg(Html& h, const std::vector<ReportData::Second>& seconds);

// The histogram of one digest's latencies over buckets [lo, hi], which all
// digests of the page share so that their shapes compare.
void LatencySvg(Html& h, const LatencyBuckets& b, size_t lo, size_t hi);

}  // namespace nb::digest_tool

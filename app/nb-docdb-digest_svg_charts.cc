#include "nb-docdb-digest_svg_charts.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>

namespace nb::digest_tool {

namespace {

// Timeline geometry, in SVG user units (the drawing scales to the page width).
constexpr double kWidth = 1000, kLeft = 70, kRight = 14, kTop = 10;
constexpr double kPanelHeight = 96, kPanelGap = 26, kBottom = 44;
// Up to this many points the lines get markers; beyond, the lines alone.
constexpr size_t kMarkerPoints = 120;
// At most this many points per line: a longer capture is drawn in groups of
// whole seconds, so that a capture of days still makes a page of a few MB.
constexpr size_t kMaxPoints = 3600;

std::string Num(double v) { return fmt::format("{:.1f}", v); }

// A tick label with the decimals the step needs (0.25 has two).
std::string TickLabel(double v, double step) {
  int decimals = 0;
  for (double scaled = step; decimals < 6 && std::abs(scaled - std::round(scaled)) > 1e-6;
       scaled *= 10) {
    ++decimals;
  }
  return fmt::format("{:.{}f}", v, decimals);
}

// Date and time of a group of seconds in a tooltip.
std::string Stamp(uint32_t second) {
  return fmt::format("{:%m-%d %H:%M:%S}", std::chrono::sys_seconds{std::chrono::seconds(second)});
}

// A time of day as the labels of an axis with labels `step` seconds apart
// show it: with seconds below a minute, with the date from six hours up.
std::string Clock(uint32_t second, uint32_t step) {
  const std::chrono::sys_seconds t{std::chrono::seconds(second)};
  if (step < 60) return fmt::format("{:%H:%M:%S}", t);
  if (step < 21600) return fmt::format("{:%H:%M}", t);
  return fmt::format("{:%m-%d %H:%M}", t);
}

struct Panel {
  const char* series;  // class and data-series of its shapes
  const char* label;   // the y axis, with its unit
  bool whole;          // counts: whole-number ticks
  bool log;            // a log scale, one tick per power of ten
  std::function<double(const ReportData::Second&)> value;
};

// The step between time labels: the first of these that leaves at most ten labels.
uint32_t TimeStep(size_t seconds) {
  static constexpr uint32_t kSteps[] = {1,   2,   5,    10,   15,   30,    60,    120,  300,
                                        600, 900, 1800, 3600, 7200, 21600, 43200, 86400};
  for (uint32_t s : kSteps) {
    if (seconds / s <= 10) return s;
  }
  return 86400 * static_cast<uint32_t>(seconds / 86400 / 10 + 1);
}

// Groups of `width` seconds as one point each: operations and errors per
// second over the group, and the p99 of its worst second.
std::vector<ReportData::Second> Coarsen(const std::vector<ReportData::Second>& seconds,
                                        size_t width) {
  std::vector<ReportData::Second> points;
  for (size_t i = 0; i < seconds.size(); i += width) {
    const size_t end = std::min(seconds.size(), i + width);
    ReportData::Second g{seconds[i].second, 0, 0, 0};
    for (size_t k = i; k < end; ++k) {
      g.ops += seconds[k].ops;
      g.errors += seconds[k].errors;
      g.p99_us = std::max(g.p99_us, seconds[k].p99_us);
    }
    g.ops /= static_cast<double>(end - i);
    g.errors /= static_cast<double>(end - i);
    points.push_back(g);
  }
  return points;
}

}  // namespace

size_t TimelineGroup(size_t seconds) {
  return std::max<size_t>(1, (seconds + kMaxPoints - 1) / kMaxPoints);
}

std::pair<int, int> LogDecades(double min_positive, double max) {
  if (!(min_positive > 0) || !(max > 0)) return {-1, 0};
  const int lo = static_cast<int>(std::floor(std::log10(min_positive) + 1e-9));
  const int hi = static_cast<int>(std::ceil(std::log10(max) - 1e-9));
  return {lo, std::max(hi, lo + 1)};
}

std::vector<double> NiceTicks(double max, int target, bool whole) {
  if (!(max > 0)) max = 1;
  const double raw = max / target;
  const double power = std::pow(10, std::floor(std::log10(raw)));
  double step = power * 10;
  for (double f : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (power * f >= raw) {
      step = power * f;
      break;
    }
  }
  if (whole) step = std::max(1.0, std::round(step));
  std::vector<double> ticks;
  for (int i = 0;; ++i) {
    ticks.push_back(step * i);
    if (step * i >= max * (1 - 1e-9)) break;
  }
  return ticks;
}

void TimelineSvg(Html& h, const std::vector<ReportData::Second>& seconds) {
  const Panel panels[] = {
      {"ops", "operations/s", true, false, [](const ReportData::Second& s) { return s.ops; }},
      // Latencies span orders of magnitude: one slow second would flatten the rest.
      {"p99", "p99 latency (ms)", false, true,
       [](const ReportData::Second& s) { return s.p99_us / 1000; }},
      {"errors", "errors/s", true, false, [](const ReportData::Second& s) { return s.errors; }},
  };
  const size_t group = TimelineGroup(seconds.size());
  const std::vector<ReportData::Second> points = group > 1 ? Coarsen(seconds, group) : seconds;
  const size_t n = points.size();
  const double plot_width = kWidth - kLeft - kRight;
  const double slot = n > 0 ? plot_width / static_cast<double>(n) : plot_width;
  const double height = kTop + 3 * kPanelHeight + 2 * kPanelGap + kBottom;
  auto x_of = [&](size_t i) { return kLeft + (static_cast<double>(i) + 0.5) * slot; };
  const std::string view = fmt::format("0 0 {} {}", kWidth, height);
  const std::string count = std::to_string(seconds.size());
  const std::string width = std::to_string(group);
  h.Open("svg", {{"class", "timeline"},
                 {"viewBox", view},
                 {"role", "img"},
                 {"aria-label", "operations, p99 latency and errors per second"},
                 {"data-seconds", count},
                 {"data-seconds-per-point", width}});

  for (size_t p = 0; p < 3; ++p) {
    const Panel& panel = panels[p];
    const double top = kTop + static_cast<double>(p) * (kPanelHeight + kPanelGap);
    const double base = top + kPanelHeight;
    double max = 0, min_positive = 0;
    for (const auto& s : points) {
      const double v = panel.value(s);
      max = std::max(max, v);
      if (v > 0 && (min_positive == 0 || v < min_positive)) min_positive = v;
    }
    std::vector<double> ticks;
    std::function<double(double)> y_of;
    if (panel.log) {
      const auto [lo, hi] = LogDecades(min_positive, max);
      for (int k = lo; k <= hi; ++k) ticks.push_back(std::pow(10, k));
      y_of = [=, lo = lo, hi = hi](double v) {
        return base - (std::log10(v) - lo) / static_cast<double>(hi - lo) * kPanelHeight;
      };
    } else {
      ticks = NiceTicks(max, 4, panel.whole);
      y_of = [=, scale_max = ticks.back()](double v) {
        return base - v / scale_max * kPanelHeight;
      };
    }
    const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : 1;

    h.Open("g", {{"class", std::string("panel ") + panel.series}});
    for (double t : ticks) {
      const std::string y = Num(y_of(t));
      h.Empty("line", {{"class", t == ticks.front() ? "axis" : "grid"},
                       {"x1", Num(kLeft)},
                       {"x2", Num(kWidth - kRight)},
                       {"y1", y},
                       {"y2", y}});
      h.Element("text", TickLabel(t, panel.log ? t : step),
                {{"class", "tick y"}, {"x", Num(kLeft - 6)}, {"y", Num(y_of(t) + 3.5)}});
    }
    const std::string mid = Num(top + kPanelHeight / 2);
    h.Element("text", panel.label,
              {{"class", "axis-label"},
               {"x", "14"},
               {"y", mid},
               {"transform", fmt::format("rotate(-90 14 {})", mid)}});

    if (p == 2) {
      // Errors: a bar for each second that had any.
      for (size_t i = 0; i < n; ++i) {
        const double v = panel.value(points[i]);
        if (v <= 0) continue;
        const double w = std::clamp(slot * 0.8, 1.0, 12.0);
        h.Empty("rect", {{"class", "bar errors"},
                         {"x", Num(x_of(i) - w / 2)},
                         {"y", Num(y_of(v))},
                         {"width", Num(w)},
                         {"height", Num(base - y_of(v))}});
      }
    } else {
      // A line through the seconds; p99 only through seconds with operations,
      // so an idle second breaks it rather than reading as zero latency.
      const bool gaps = p == 1;
      std::string coords;
      size_t in_line = 0;
      auto flush = [&] {
        if (in_line == 0) return;
        if (!gaps) {
          const std::string area = fmt::format("M{},{} L{} L{},{} Z", Num(x_of(0)), Num(base),
                                               coords, Num(x_of(n - 1)), Num(base));
          h.Empty("path", {{"class", "area ops"}, {"d", area}});
        }
        h.Empty("polyline", {{"class", std::string("series ") + panel.series},
                             {"data-series", panel.series},
                             {"data-points", std::to_string(in_line)},
                             {"points", coords}});
        coords.clear();
        in_line = 0;
      };
      for (size_t i = 0; i < n; ++i) {
        const double v = panel.value(points[i]);
        if (gaps && v <= 0) {
          flush();
          continue;
        }
        if (!coords.empty()) coords.push_back(' ');
        coords += Num(x_of(i)) + "," + Num(y_of(v));
        ++in_line;
      }
      flush();
      if (n <= kMarkerPoints) {
        for (size_t i = 0; i < n; ++i) {
          const double v = panel.value(points[i]);
          if (gaps && v <= 0) continue;
          h.Empty("circle", {{"class", std::string("dot ") + panel.series},
                             {"cx", Num(x_of(i))},
                             {"cy", Num(y_of(v))},
                             {"r", "2.2"}});
        }
      }
    }
    h.Close("g");
  }

  // The time axis under the last panel: a label at each multiple of the step
  // that a point's seconds hold.
  const double axis_y = kTop + 3 * kPanelHeight + 2 * kPanelGap;
  const uint32_t step = TimeStep(seconds.size());
  for (size_t i = 0; i < n; ++i) {
    const uint32_t start = points[i].second;
    const uint32_t mark = (start + step - 1) / step * step;
    if (mark >= start + group) continue;
    const std::string x = Num(x_of(i));
    h.Empty("line", {{"class", "tick-mark"},
                     {"x1", x},
                     {"x2", x},
                     {"y1", Num(axis_y)},
                     {"y2", Num(axis_y + 4)}});
    h.Element("text", Clock(mark, step), {{"class", "tick x"}, {"x", x}, {"y", Num(axis_y + 16)}});
  }
  h.Element(
      "text",
      group == 1 ? std::string("time (UTC), one point per second")
                 : fmt::format("time (UTC), one point per {} seconds", group),
      {{"class", "axis-label x"}, {"x", Num(kLeft + plot_width / 2)}, {"y", Num(axis_y + 36)}});

  // One transparent column per point whose tooltip gives its figures.
  h.Open("g", {{"class", "hovers"}});
  for (size_t i = 0; i < n; ++i) {
    const ReportData::Second& s = points[i];
    std::string tip;
    if (group == 1) {
      tip = fmt::format("{} UTC: {:.0f} operations", Clock(s.second, 1), s.ops);
      if (s.p99_us > 0) tip += fmt::format(", p99 {:.3f} ms", s.p99_us / 1000);
      tip += fmt::format(", {:.0f} errors", s.errors);
    } else {
      const auto last = static_cast<uint32_t>(s.second + group - 1);
      tip = fmt::format("{}–{} UTC: {:.1f} operations/s", Stamp(s.second), Stamp(last), s.ops);
      if (s.p99_us > 0) tip += fmt::format(", p99 {:.3f} ms in the worst second", s.p99_us / 1000);
      tip += fmt::format(", {:.1f} errors/s", s.errors);
    }
    h.Open("rect", {{"class", "hover"},
                    {"x", Num(kLeft + static_cast<double>(i) * slot)},
                    {"y", Num(kTop)},
                    {"width", Num(slot)},
                    {"height", Num(axis_y - kTop)}})
        .Element("title", tip)
        .Close("rect");
  }
  h.Close("g");
  h.Close("svg");
}

void LatencySvg(Html& h, const LatencyBuckets& b, size_t lo, size_t hi) {
  constexpr double kW = 180, kH = 44, kBars = 30, kPad = 2;
  const size_t buckets = hi - lo + 1;
  const double slot = (kW - 2 * kPad) / static_cast<double>(buckets);
  uint64_t max = 1;
  for (size_t i = lo; i <= hi; ++i) max = std::max(max, b.counts[i]);
  h.Open("svg", {{"class", "histogram"},
                 {"viewBox", fmt::format("0 0 {} {}", kW, kH)},
                 {"role", "img"},
                 {"aria-label", "latency histogram"}});
  h.Empty("line", {{"class", "axis"},
                   {"x1", Num(kPad)},
                   {"x2", Num(kW - kPad)},
                   {"y1", Num(kBars)},
                   {"y2", Num(kBars)}});
  for (size_t i = lo; i <= hi; ++i) {
    const double x = kPad + static_cast<double>(i - lo) * slot;
    const double bar = static_cast<double>(b.counts[i]) / static_cast<double>(max) * (kBars - 2);
    const std::string range =
        i == 0 ? "below " + LatencyBuckets::BoundText(1)
        : i + 1 == LatencyBuckets::kCount
            ? LatencyBuckets::BoundText(i) + " or more"
            : LatencyBuckets::BoundText(i) + " to " + LatencyBuckets::BoundText(i + 1);
    // A full-height column carries the tooltip, so that empty buckets have one too.
    h.Open("g", {{"class", "bucket"}});
    h.Element("title", fmt::format("{}: {} operations", range, b.counts[i]));
    h.Empty("rect", {{"class", "slot"},
                     {"x", Num(x)},
                     {"y", "0"},
                     {"width", Num(slot)},
                     {"height", Num(kBars)}});
    if (b.counts[i] > 0) {
      h.Empty("rect", {{"class", "bar"},
                       {"x", Num(x + 0.5)},
                       {"y", Num(kBars - std::max(bar, 1.5))},
                       {"width", Num(std::max(slot - 1, 1.0))},
                       {"height", Num(std::max(bar, 1.5))}});
    }
    h.Close("g");
  }
  const std::string low = lo == 0 ? "0" : LatencyBuckets::BoundText(lo);
  const std::string high =
      hi + 1 == LatencyBuckets::kCount ? "inf" : LatencyBuckets::BoundText(hi + 1);
  h.Element("text", low, {{"class", "tick lo"}, {"x", Num(kPad)}, {"y", Num(kH - 3)}});
  h.Element("text", high, {{"class", "tick hi"}, {"x", Num(kW - kPad)}, {"y", Num(kH - 3)}});
  h.Close("svg");
}

}  // namespace nb::digest_tool

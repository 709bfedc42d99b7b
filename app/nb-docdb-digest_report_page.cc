// The capture report's HTML: the header with the capture's figures, the
// timeline, the digests with their histograms and samples, errors by code,
// clients and users, and the slowest operations. Latencies are in
// milliseconds with three decimals, as the summary prints them.

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "nb-docdb-digest_html.h"
#include "nb-docdb-digest_report_data.h"
#include "nb-docdb-digest_svg_charts.h"

namespace nb::digest_tool {

namespace {

// The whole stylesheet, inlined so the page needs no other file. The --ops, --p99 and --err
// colours are reused by the legend, the error cells and the svg rules, so changing one recolours
// every place that uses it.
constexpr std::string_view kStyle = R"css(
:root { --ink:#1d2733; --muted:#5d6b7a; --line:#dde3ea; --panel:#ffffff; --bg:#f3f5f8;
  --ops:#2f6fb3; --p99:#d9822b; --err:#c23b3b; }
* { box-sizing: border-box; }
body { margin:0; background:var(--bg); color:var(--ink);
  font:14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", "DejaVu Sans", sans-serif; }
main { max-width:1200px; margin:0 auto; padding:24px 28px 48px; }
h1 { font-size:22px; margin:0 0 2px; }
h2 { font-size:16px; margin:0 0 12px; }
.sub { color:var(--muted); margin:0 0 18px; overflow-wrap:anywhere; }
section { background:var(--panel); border:1px solid var(--line); border-radius:8px;
  padding:16px 18px; margin:0 0 18px; }
.facts { display:grid; grid-template-columns:repeat(auto-fit, minmax(150px, 1fr)); gap:12px; margin:0 0 18px; }
.fact { background:var(--panel); border:1px solid var(--line); border-radius:8px; padding:10px 14px; }
.fact dt { color:var(--muted); font-size:12px; text-transform:uppercase; letter-spacing:.04em; }
.fact dd { margin:2px 0 0; font-size:20px; font-weight:600; }
.fact dd small { display:block; font-size:12px; font-weight:400; color:var(--muted); }
.fact.bad dd { color:var(--err); }
.span-fact { grid-column:span 2; }
.span-fact dd { font-size:16px; }
table { border-collapse:collapse; width:100%; }
th, td { text-align:left; padding:6px 7px; border-bottom:1px solid var(--line); vertical-align:top; }
th { font-size:12px; color:var(--muted); font-weight:600; white-space:nowrap; }
td.n, th.n { text-align:right; font-variant-numeric:tabular-nums; white-space:nowrap; }
td.err { color:var(--err); }
code, pre { font:12px/1.4 ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace; }
.digest code { overflow-wrap:anywhere; }
table.digests td.digest { min-width:260px; }
details summary { cursor:pointer; color:var(--ops); font-size:12px; margin-top:4px; }
pre { white-space:pre-wrap; overflow-wrap:anywhere; background:#f6f8fa; border:1px solid var(--line);
  border-radius:6px; padding:8px; margin:6px 0 0; max-height:320px; overflow:auto; }
.note { color:var(--muted); font-size:12px; margin:8px 0 0; }
.two { display:grid; grid-template-columns:1fr 1fr; gap:18px; }
@media (max-width:900px) { .two { grid-template-columns:1fr; } }
svg text { font:11px system-ui, "DejaVu Sans", sans-serif; fill:var(--muted); }
svg.timeline { width:100%; height:auto; display:block; }
svg .grid { stroke:var(--line); stroke-width:1; }
svg .axis { stroke:#9aa7b4; stroke-width:1; }
svg .tick.y { text-anchor:end; }
svg .tick.x { text-anchor:middle; }
svg .tick-mark { stroke:#9aa7b4; }
svg .axis-label { text-anchor:middle; fill:var(--ink); font-weight:600; }
svg .series { fill:none; stroke-width:1.8; stroke-linejoin:round; }
svg .series.ops { stroke:var(--ops); }
svg .series.p99 { stroke:var(--p99); }
svg .area.ops { fill:var(--ops); opacity:.12; }
svg .dot.ops { fill:var(--ops); }
svg .dot.p99 { fill:var(--p99); }
svg .bar.errors { fill:var(--err); }
svg .hover { fill:transparent; }
svg .hover:hover { fill:rgba(47,111,179,.10); }
svg.histogram { width:160px; height:40px; display:block; }
svg.histogram .slot { fill:transparent; }
svg.histogram .bucket:hover .slot { fill:rgba(47,111,179,.10); }
svg.histogram .bar { fill:var(--ops); }
svg.histogram text { font-size:9px; }
svg.histogram .tick.hi { text-anchor:end; }
.legend { display:flex; gap:18px; font-size:12px; color:var(--muted); margin:0 0 6px; }
.legend span::before { content:""; display:inline-block; width:10px; height:10px; border-radius:2px;
  margin-right:6px; vertical-align:-1px; background:currentColor; }
.legend .ops { color:var(--ops); } .legend .p99 { color:var(--p99); } .legend .errors { color:var(--err); }
footer { color:var(--muted); font-size:12px; text-align:center; }
)css";

// Nanoseconds in a day, used to tell whether both ends of the span fall on the same UTC day.
constexpr int64_t kDayNs = 86400LL * 1000000000;

// Three decimals, as the summary prints latencies: 1.23456 becomes "1.235".
std::string Ms(double ms) { return fmt::format("{:.3f}", ms); }

// Formats a nanosecond Unix time as UTC, with a fmt chrono format chosen at run time.
std::string Utc(int64_t ns, const char* format) {
  // Cut to whole milliseconds, the precision of the sys_time built here.
  const std::chrono::sys_time<std::chrono::milliseconds> t{std::chrono::milliseconds(ns / 1000000)};
  return fmt::format(fmt::runtime(format), t);
}

// One tile of the facts grid: a dt label and a dd value, with an optional small note under the
// value. extra_class adds a modifier such as "bad" (red value) or "span-fact" (two columns wide).
void Fact(Html& h, std::string_view label, std::string_view value, std::string_view note = {},
          std::string_view extra_class = {}) {
  const std::string cls = extra_class.empty() ? "fact" : "fact " + std::string(extra_class);
  h.Open("div", {{"class", cls}}).Element("dt", label).Open("dd").Text(value);
  if (!note.empty()) h.Element("small", note);
  h.Close("dd").Close("div");
}

// The page title, the source line, and the facts grid of span, frames, connections, operations,
// errors and decode problems.
void Header(Html& h, const ReportData& d) {
  h.Element("h1", "Capture report");
  h.Element("p", fmt::format("{} · server endpoints {}", d.source, d.bindings), {{"class", "sub"}});
  h.Open("dl", {{"class", "facts"}, {"id", "facts"}});
  // ReportData starts with first_ns 1 and last_ns 0, so a span that was never set fails this test
  // and shows "no traffic".
  if (d.first_ns <= d.last_ns) {
    const double seconds = static_cast<double>(d.last_ns - d.first_ns) / 1e9;
    // The end time shows only hours, minutes and seconds when both ends fall in the same whole
    // kDayNs since the epoch. Across midnight, both ends carry the full date.
    Fact(h, "Time span (UTC)",
         Utc(d.first_ns, "{:%Y-%m-%d %H:%M:%S}") + " – " +
             Utc(d.last_ns, d.first_ns / kDayNs == d.last_ns / kDayNs ? "{:%H:%M:%S}"
                                                                      : "{:%Y-%m-%d %H:%M:%S}"),
         fmt::format("{:.3f} s, {} seconds on the timeline", seconds, d.timeline.size()),
         "span-fact");
  } else {
    Fact(h, "Time span", "no traffic", "no packet reached a decoder", "span-fact");
  }
  Fact(h, "Frames", std::to_string(d.frames));
  Fact(h, "Connections", std::to_string(d.connections));
  Fact(h, "Operations", std::to_string(d.operations));
  // The share is computed only when operations > 0: 3 errors in 200 operations read "1.50% of
  // operations". The tile turns red as soon as one error exists.
  Fact(h, "Errors", std::to_string(d.errors),
       d.operations > 0
           ? fmt::format("{:.2f}% of operations",
                         100.0 * static_cast<double>(d.errors) / static_cast<double>(d.operations))
           : "",
       d.errors > 0 ? "bad" : "");
  // Sums every decode problem into one figure and names each in the map's sorted key order, e.g.
  // "2 frames not decoded (...), 5 unreadable messages skipped".
  uint64_t problems = 0;
  std::string what;
  for (const auto& [name, count] : d.decode_problems) {
    problems += count;
    what += fmt::format("{}{} {}", what.empty() ? "" : ", ", count, name);
  }
  // With no problems, the note says what the count would cover instead of listing nothing.
  Fact(h, "Decode problems", std::to_string(problems),
       problems > 0 ? what : "frames and messages that failed to decode",
       problems > 0 ? "bad" : "");
  h.Close("dl");
}

// The per-second section: a hand-written legend whose span classes pick the stylesheet's series
// colours, then the chart, or a note when there is nothing to draw.
void Timeline(Html& h, const ReportData& d) {
  h.Open("section", {{"id", "timeline"}}).Element("h2", "Per second");
  h.Raw(
      "<div class=\"legend\"><span class=\"ops\">operations/s</span>"
      "<span class=\"p99\">p99 latency, ms on a log scale (none in idle seconds)</span>"
      "<span class=\"errors\">errors/s</span></div>");
  // An empty timeline gets a note instead of a chart with no seconds.
  if (d.timeline.empty()) {
    h.Element("p", "No packet reached a decoder: nothing to draw.", {{"class", "note"}});
  } else {
    TimelineSvg(h, d.timeline);
    h.Element("p",
              "Operations and errors as the agent counts them each second; p99 is exact over the "
              "second's operations. Hover over a point for its figures.",
              {{"class", "note"}});
  }
  h.Close("section");
}

// The digest table, one row per digest in the order ReportData holds them. Each row has its
// percentiles, the slowest operation's text behind a details toggle, and a latency histogram.
void Digests(Html& h, const ReportData& d) {
  h.Open("section", {{"id", "digests"}}).Element("h2", "Top digests by total time");
  // Finds the lowest and highest bucket holding any count across all shown digests. The same lo
  // and hi go to every LatencySvg call, so the rows share one bucket range: digests using buckets
  // 3–7 and 5–12 give lo 3, hi 12.
  size_t lo = LatencyBuckets::kCount, hi = 0;
  for (const auto& g : d.digests) {
    for (size_t i = 0; i < LatencyBuckets::kCount; ++i) {
      if (g.latency.counts[i] == 0) continue;
      lo = std::min(lo, i);
      hi = std::max(hi, i);
    }
  }
  // With no digests or no counts, lo stays kCount and hi stays 0; both become 0 so the range is
  // never inverted.
  if (lo > hi) lo = hi = 0;
  h.Open("table", {{"class", "digests"}}).Open("thead").Open("tr");
  h.Element("th", "#", {{"class", "n"}}).Element("th", "digest");
  for (const char* c :
       {"count", "total ms", "mean ms", "p50 ms", "p95 ms", "p99 ms", "max ms", "errors"}) {
    h.Element("th", c, {{"class", "n"}});
  }
  h.Element("th", "latency histogram (log scale)").Close("tr").Close("thead").Open("tbody");
  size_t rank = 0;
  for (const auto& g : d.digests) {
    // The query id as 16 zero-padded hex digits, put on the row as a data attribute: 255 becomes
    // "00000000000000ff".
    const std::string id = fmt::format("{:016x}", g.query_id);
    h.Open("tr", {{"class", "digest"}, {"data-query-id", id}});
    h.Element("td", std::to_string(++rank), {{"class", "n"}});
    h.Open("td", {{"class", "digest"}}).Element("code", g.digest);
    h.Open("details").Element("summary", "full text of the slowest");
    // An empty sample shows "(no text)" so the toggle never opens on nothing.
    h.Element("pre", g.sample.empty() ? "(no text)" : g.sample).Close("details").Close("td");
    h.Element("td", std::to_string(g.count), {{"class", "n count"}});
    h.Element("td", Ms(g.total_ms), {{"class", "n total"}});
    h.Element("td", Ms(g.mean_ms), {{"class", "n mean"}});
    h.Element("td", Ms(g.p50_ms), {{"class", "n p50"}});
    h.Element("td", Ms(g.p95_ms), {{"class", "n p95"}});
    h.Element("td", Ms(g.p99_ms), {{"class", "n p99"}});
    h.Element("td", Ms(g.max_ms), {{"class", "n max"}});
    // The extra err class colours the count red only when it is non-zero.
    h.Element("td", std::to_string(g.errors),
              {{"class", g.errors > 0 ? "n errors err" : "n errors"}});
    h.Open("td");
    LatencySvg(h, g.latency, lo, hi);
    h.Close("td").Close("tr");
  }
  h.Close("tbody").Close("table");
  // digests holds at most top rows, and the note counts the rest: 40 digests with --top 25 give
  // "15 more digests not shown (--top 25)."
  if (d.digests_total > d.digests.size()) {
    h.Element("p",
              fmt::format("{} more digests not shown (--top {}).",
                          d.digests_total - d.digests.size(), d.top),
              {{"class", "note"}});
  }
  h.Element("p",
            "Percentiles are exact over every operation of the digest: the value at rank "
            "floor(n × q) of the sorted durations.",
            {{"class", "note"}});
  h.Close("section");
}

// Errors by code. With no error codes the section holds only a note and closes early, without a
// table.
void Errors(Html& h, const ReportData& d) {
  h.Open("section", {{"id", "errors"}}).Element("h2", "Errors by code");
  if (d.error_codes.empty()) {
    h.Element("p", "No operation failed.", {{"class", "note"}}).Close("section");
    return;
  }
  h.Open("table", {{"class", "errors"}}).Open("thead").Open("tr");
  h.Element("th", "code").Element("th", "operations", {{"class", "n"}});
  h.Element("th", "digests", {{"class", "n"}}).Element("th", "most frequent digest");
  h.Close("tr").Close("thead").Open("tbody");
  for (const auto& e : d.error_codes) {
    h.Open("tr").Open("td", {{"class", "err"}}).Element("code", e.code).Close("td");
    h.Element("td", std::to_string(e.count), {{"class", "n"}});
    h.Element("td", std::to_string(e.digests), {{"class", "n"}});
    h.Open("td", {{"class", "digest"}}).Element("code", e.digest).Close("td").Close("tr");
  }
  h.Close("tbody").Close("table").Close("section");
}

// Writes both the clients and the users tables. id serves as the div id and as the table class,
// and connections adds the column that only clients fill.
void Parties(Html& h, const char* title, const char* id, const char* what,
             const std::vector<ReportData::Party>& rows, size_t total, bool connections) {
  h.Open("div", {{"id", id}}).Element("h2", title);
  h.Open("table", {{"class", id}}).Open("thead").Open("tr").Element("th", what);
  if (connections) h.Element("th", "connections", {{"class", "n"}});
  h.Element("th", "operations", {{"class", "n"}}).Element("th", "total ms", {{"class", "n"}});
  h.Element("th", "errors", {{"class", "n"}}).Close("tr").Close("thead").Open("tbody");
  for (const auto& p : rows) {
    h.Open("tr").Open("td").Element("code", p.name).Close("td");
    if (connections) h.Element("td", std::to_string(p.connections), {{"class", "n"}});
    h.Element("td", std::to_string(p.ops), {{"class", "n"}});
    h.Element("td", Ms(p.total_ms), {{"class", "n"}});
    h.Element("td", std::to_string(p.errors), {{"class", p.errors > 0 ? "n err" : "n"}});
    h.Close("tr");
  }
  h.Close("tbody").Close("table");
  // total counts every party seen and rows only those shown, so the difference is what --top cut
  // off.
  if (total > rows.size()) {
    h.Element("p", fmt::format("{} more not shown.", total - rows.size()), {{"class", "note"}});
  }
  h.Close("div");
}

// The slowest operations, each with its UTC time of day, duration, context and full text behind a
// toggle. The error cell carries the err class even when it is empty.
void Slowest(Html& h, const ReportData& d) {
  h.Open("section", {{"id", "slowest"}}).Element("h2", "Slowest operations");
  h.Open("table", {{"class", "slowest"}}).Open("thead").Open("tr");
  h.Element("th", "time (UTC)").Element("th", "ms", {{"class", "n"}});
  for (const char* c : {"verb", "database", "client", "user", "error", "digest"})
    h.Element("th", c);
  h.Close("tr").Close("thead").Open("tbody");
  for (const auto& o : d.slowest) {
    // Only the time of day is shown; the header's span gives the date.
    h.Open("tr").Element("td", Utc(o.ts_ns, "{:%H:%M:%S}"));
    h.Element("td", Ms(o.duration_ms), {{"class", "n"}});
    h.Element("td", o.verb).Element("td", o.database).Element("td", o.origin).Element("td", o.user);
    h.Element("td", o.error, {{"class", "err"}});
    h.Open("td", {{"class", "digest"}}).Element("code", o.digest);
    h.Open("details").Element("summary", "full text");
    h.Element("pre", o.text.empty() ? "(no text)" : o.text).Close("details");
    h.Close("td").Close("tr");
  }
  h.Close("tbody").Close("table").Close("section");
}

}  // namespace

// Builds the page in order: the doctype and head with the inline stylesheet, then the header,
// timeline, digests, errors, clients and users side by side, slowest operations and footer. The
// returned string is the whole document.
std::string ReportPage(const ReportData& d) {
  Html h;
  h.Raw("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">");
  h.Raw("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
  h.Element("title", "Capture report: " + d.source);
  h.Raw("<style>").Raw(kStyle).Raw("</style></head><body><main>");
  Header(h, d);
  Timeline(h, d);
  Digests(h, d);
  Errors(h, d);
  // The "two" class puts Clients and Users in two grid columns, which collapse to one below 900px
  // wide.
  h.Open("section", {{"class", "two"}});
  Parties(h, "Clients", "clients", "address", d.clients, d.clients_total, true);
  Parties(h, "Users", "users", "user", d.users, d.users_total, false);
  h.Close("section");
  Slowest(h, d);
  h.Element("footer",
            "Written by nb-docdb-digest report from the capture alone; nothing on this "
            "page was fetched.");
  h.Raw("</main></body></html>\n");
  return h.Take();
}

}  // namespace nb::digest_tool

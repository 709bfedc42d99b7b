/*
 * Renders a time point as local date and time, then a fraction of up to nine digits with trailing
 * zeros trimmed, then the numeric offset and the zone abbreviation.
 */
#include "base/go_time.h"

#include <ctime>

namespace nb::base {

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  if (frac < 0) {  // before the epoch: the fraction counts up from the earlier second
    frac += 1'000'000'000;
    --secs;
  }
  auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Pads to nine digits, then trims trailing zeros: 1000 ns becomes "000001000", then "000001".
    // Because frac is nonzero, at least one digit always stays.
    digits.insert(0, 9 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  char zone[32];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  return out + zone;
}

}  // namespace nb::base

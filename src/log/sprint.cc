/*
 * Renders PrintArg views in order through each one's append function; Sprint puts a blank only
 * between two non-text neighbours, Sprintln between every pair and adds a line end.
 */
#include "log/sprint.h"

namespace nb::log {

std::string Sprint(std::span<const PrintArg> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !args[i - 1].text && !args[i].text) out += ' ';
    args[i].append(out, args[i].value);
  }
  return out;
}

std::string Sprintln(std::span<const PrintArg> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    args[i].append(out, args[i].value);
  }
  out += '\n';
  return out;
}

}  // namespace nb::log

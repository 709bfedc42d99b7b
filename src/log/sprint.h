// Joins the arguments of the plain writers (Print, Warn, ...) and of the
// "ln" writers (Println, Warnln, ...).
//
// Plain: a blank between two neighbours only when neither is text, so
// Print("took", 5, "ms") reads "took5ms" and Print(1, 2) reads "1 2".
// Line: a blank between every two arguments and a line end after the last.
// Each argument renders as fmt's "{}" does.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace nb::log {

// A view of one argument: valid while the argument lives (one call).
struct PrintArg {
  const void* value;
  void (*append)(std::string& out, const void* value);
  bool text;
};

template <typename T>
PrintArg MakePrintArg(const T& v) {
  return PrintArg{&v,
                  [](std::string& out, const void* p) {
                    fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(p));
                  },
                  std::is_convertible_v<const T&, std::string_view>};
}

std::string Sprint(std::span<const PrintArg> args);
std::string Sprintln(std::span<const PrintArg> args);

}  // namespace nb::log

// Option values. Every source of configuration (command line, environment,
// files, parameter store, API) ends in Value::Set with a text, so one
// validation path serves them all. A Value is bound to a variable the caller
// owns; the variable must outlive the Config it is registered with.
//
// Not thread-safe: values are written during start-up only, before any task
// starts, and read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"

namespace nb::config {

class Value {
 public:
  virtual ~Value() = default;
  // Parses `text` and stores it; the error text is the one the option parser
  // wraps into its own messages ("parse error", "empty list", ...).
  virtual base::Status Set(std::string_view text) = 0;
  // The text form of the current value, as usage output and reports show it.
  virtual std::string String() const = 0;
  // Flags may be given bare on the command line ("-help").
  virtual bool IsBoolFlag() const { return false; }
};

// Number texts as the option parser accepts them: optional sign, base prefixes
// 0x, 0o, 0b and a leading 0 for octal, '_' between digits. Errors are "parse
// error" and "value out of range".
base::Result<int64_t> ParseInt(std::string_view text);
base::Result<uint64_t> ParseUint(std::string_view text);
// Decimal or hexadecimal reals, "inf", "infinity" and "nan" in any case.
base::Result<double> ParseReal(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" and the matching false forms.
base::Result<bool> ParseBool(std::string_view text);

// The variable types an option can be bound to directly: text, flag,
// integer, unsigned, real and duration.
template <typename T>
inline constexpr bool kBindable =
    std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
    std::is_same_v<T, uint64_t> || std::is_same_v<T, double> ||
    std::is_same_v<T, std::chrono::nanoseconds>;

// A binding of one plain variable. Set's errors are "parse error" (and
// "value out of range" for numbers); the text forms are decimal numbers,
// shortest reals, "true"/"false" and durations like "1h0m0s".
template <typename T>
class BoundValue final : public Value {
  static_assert(kBindable<T>, "variable type not supported for an option");

 public:
  explicit BoundValue(T* v) : v_(v) {}
  base::Status Set(std::string_view text) override;
  std::string String() const override;
  bool IsBoolFlag() const override { return std::is_same_v<T, bool>; }

 private:
  T* v_;
};

extern template class BoundValue<std::string>;
extern template class BoundValue<bool>;
extern template class BoundValue<int64_t>;
extern template class BoundValue<uint64_t>;
extern template class BoundValue<double>;
extern template class BoundValue<std::chrono::nanoseconds>;

}  // namespace nb::config

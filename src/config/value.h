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

// Bindings of the plain variable types.
class TextValue final : public Value {
 public:
  explicit TextValue(std::string* v) : v_(v) {}
  base::Status Set(std::string_view text) override;
  std::string String() const override { return *v_; }

 private:
  std::string* v_;
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* v) : v_(v) {}
  base::Status Set(std::string_view text) override;
  std::string String() const override { return *v_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* v_;
};

class IntValue final : public Value {
 public:
  explicit IntValue(int64_t* v) : v_(v) {}
  base::Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*v_); }

 private:
  int64_t* v_;
};

class UintValue final : public Value {
 public:
  explicit UintValue(uint64_t* v) : v_(v) {}
  base::Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*v_); }

 private:
  uint64_t* v_;
};

class RealValue final : public Value {
 public:
  explicit RealValue(double* v) : v_(v) {}
  base::Status Set(std::string_view text) override;
  std::string String() const override;

 private:
  double* v_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* v) : v_(v) {}
  base::Status Set(std::string_view text) override;
  std::string String() const override;

 private:
  std::chrono::nanoseconds* v_;
};

}  // namespace nb::config

// Error values returned side by side with results. Captured input never
// throws: a malformed frame, message or option becomes a Status with a fixed
// text that callers count, log or show as it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace nb::base {

// What an error means to a caller that acts on it, carried beside its text so
// that the text (which peers and logs see) can be reworded without changing
// what the caller does.
enum class ErrorKind : uint8_t {
  kOther,      // nothing a caller tells apart: report, count or log it
  kEndOfData,  // not enough bytes yet: try again once more have arrived
  kEncrypted,  // the bytes look like TLS, which cannot be decoded
  kHttp,       // an HTTP request where the database's protocol was expected
  kEnded,      // the source is gone: nothing more will come from it
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  static Status Ok() { return Status(); }
  static Status Error(std::string message, ErrorKind kind = ErrorKind::kOther) {
    return Status(std::move(message), kind);
  }

  bool ok() const { return !message_.has_value(); }
  explicit operator bool() const { return ok(); }
  // The error text; empty for success.
  const std::string& message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }
  // kOther for success.
  ErrorKind kind() const { return kind_; }
  bool operator==(const Status&) const = default;

 private:
  Status(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}
  std::optional<std::string> message_;
  ErrorKind kind_ = ErrorKind::kOther;
};

// A value or an error text. Reading value() of an error is a programming
// fault and aborts through std::optional's checked access.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}         // NOLINT(google-explicit-constructor)
  Result(Status status) : status_(std::move(status)) {  // NOLINT(google-explicit-constructor)
    if (status_.ok()) status_ = Status::Error("internal: Result built from an ok Status");
  }
  static Result Error(std::string message, ErrorKind kind = ErrorKind::kOther) {
    return Result(Status::Error(std::move(message), kind));
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }
  const std::string& error() const { return status_.message(); }

  T& value() & { return value_.value(); }
  const T& value() const& { return value_.value(); }
  T&& value() && { return std::move(value_).value(); }
  T* operator->() { return &value_.value(); }
  const T* operator->() const { return &value_.value(); }
  T& operator*() & { return value_.value(); }
  const T& operator*() const& { return value_.value(); }
  T value_or(T fallback) const& { return value_ ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace nb::base

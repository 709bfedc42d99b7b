// An unexpected failure inside a task: a state a correct build should not
// reach. Task runners catch it (and any other exception escaping a task) where
// recovery is wanted; data errors never use it, they are Status values.
#pragma once

#include <stdexcept>
#include <string>

namespace nb::base {

class InternalError : public std::runtime_error {
 public:
  explicit InternalError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace nb::base

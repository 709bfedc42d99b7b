// Version texts of the form major.minor.patch that compare by number (4.19.0 > 4.9.0).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace nb::host {

class Version {
 public:
  // Exactly three "."-separated decimal numbers, each 0..9999.
  static base::Result<Version> New(std::string_view text);
  // A release text such as "5.4.0-42-generic": cut before the first character that is
  // neither a digit nor "."; missing parts count as 0, extra parts are ignored.
  static base::Result<Version> NewGeneric(std::string_view text);

  // The numbers zero-padded to `width` digits (4 when width < 1), joined with ".".
  std::string Padded(int width = 4) const;
  const std::string& String() const { return text_; }  // "%d.%d.%d"

 private:
  Version(int major, int minor, int patch);
  int parts_[3];
  std::string text_;
};

// -1, 0 or 1 as a is below, equal to or above b.
int Compare(const Version& a, const Version& b);

}  // namespace nb::host

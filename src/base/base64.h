// Standard base64 with padding (OpenSSL's block encoder), as extended JSON and
// the API's JSON records write binary data.
#pragma once

#include <string>
#include <string_view>

namespace nb::base {

// Appends the base64 form of bytes to out.
void AppendBase64(std::string_view bytes, std::string& out);

inline std::string Base64(std::string_view bytes) {
  std::string out;
  AppendBase64(bytes, out);
  return out;
}

}  // namespace nb::base

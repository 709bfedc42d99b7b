#include "config/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/go_float.h"
#include "base/go_list.h"

namespace nb::config {
namespace {

using Json = nlohmann::ordered_json;

// The default text of a decoded JSON value: lists as "[a b]", objects as
// "map[k:v]" with sorted keys, null as "<nil>".
std::string JsonText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return base::FormatFloatG(v.get<double>());
    case Json::value_t::array: {
      std::vector<std::string> items;
      for (const auto& item : v) items.push_back(JsonText(item));
      return base::FormatList(items);
    }
    case Json::value_t::object: {
      std::map<std::string, std::string> sorted;
      for (const auto& [k, item] : v.items()) sorted[k] = JsonText(item);
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, text] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + text;
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

base::Result<FileEntries> ReadConfigFile(const std::string& path) {
  FileEntries out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.missing = true;
    out.open_error = "open " + path + ": " + LowerFirst(std::strerror(errno));
    return out;
  }
  // A file that opens but cannot be read (a directory, an I/O error) is
  // skipped like a missing one.
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (n < 0) {
    out.missing = true;
    return out;
  }
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    // Syntax errors, and valid syntax the reader cannot hold (a number beyond
    // the range of a double) alike: the file is refused with the reason.
    return base::Result<FileEntries>::Error("config file " + path + ": " + e.what());
  }
  // JSON null decodes into an empty set of options: nothing is set.
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return base::Result<FileEntries>::Error("config file " + path + ": not a JSON object");
  }
  for (const auto& [key, value] : doc.items()) out.entries.emplace_back(key, JsonText(value));
  return out;
}

}  // namespace nb::config

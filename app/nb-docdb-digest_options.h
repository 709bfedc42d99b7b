// The command line of nb-docdb-digest: its modes, its options with their
// defaults, the usage text built from them, and the parse of argv.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nb::digest_tool {

// What the command line asked for, once it parsed.
struct CommandLine {
  std::string mode;
  std::map<std::string, std::string> opts;  // option name (without "--") -> value
  std::vector<std::string> files;           // capture files; "-" is standard input
};

// The usage text: for every mode and option when `mode` is empty, else for
// that mode and the options it takes. One line per option: what it does and
// its default.
std::string Usage(std::string_view mode);

// Parses argv. "--help" (or "-h") prints the usage on standard output and
// exits 0; a missing or unknown mode, an unknown option or a missing value
// print the reason and the usage on standard error and exit 2.
CommandLine ParseCommandLine(int argc, char** argv);

// Prints why and the usage of `mode` on standard error; exits 2.
[[noreturn]] void BadArgs(std::string_view mode, const std::string& why);

// An option's value as an integer, or `fallback` when it is absent; a value
// that is not an integer ends the program through BadArgs.
int64_t IntOption(const CommandLine& cl, const std::string& name, int64_t fallback);
std::string StringOption(const CommandLine& cl, const std::string& name,
                         const std::string& fallback);

}  // namespace nb::digest_tool

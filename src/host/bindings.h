// The binding option: the server endpoints to watch, optionally inside a container,
// written "e1,e2" or "HN=3f2a9c1b7d4e@(e1,e2)". Endpoints are kept in the canonical
// text form (a.b.c.d:port or [v6]:port) so bindings from the option and from the
// kernel's tables compare as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nb::host {

struct Bindings {
  std::vector<std::string> bind;  // canonical endpoint texts
  std::string ns;                 // container name; empty for the host

  // "e1,e2", or "ns@(e1,e2)" with a namespace.
  std::string String() const;
  bool Equal(const Bindings& other) const { return String() == other.String(); }
  // Same namespace, and every endpoint of `other` is one of ours (equal lists when
  // the sizes match; never when we have fewer).
  bool Contains(const Bindings& other) const;
  bool RequiresIPv6() const;  // some endpoint is an IPv6 one
};

// None for a malformed text, an empty list, or any endpoint that is not an address
// (resolve false) or does not resolve (resolve true; the result is then sorted).
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

// The text form of possibly missing bindings (missing prints as empty).
std::string BindingsString(const std::optional<Bindings>& b);
// Contains over possibly missing bindings: both missing is a match, one missing is not.
bool BindingsContain(const std::optional<Bindings>& have, const std::optional<Bindings>& want);

}  // namespace nb::host

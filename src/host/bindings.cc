/*
 * Parses, prints and compares the binding option. ParseBindings strips an optional "ns@(...)"
 * wrapper, then turns each comma-separated entry into canonical text through net's bind-string
 * helpers. String gives the form that Equal and Contains compare, so equal-sized lists in another
 * order are not equal.
 */
#include "host/bindings.h"

#include <algorithm>

#include "host/text.h"
#include "net/endpoint.h"

namespace nb::host {

namespace {

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace

std::string Bindings::String() const {
  if (ns.empty()) return Join(bind);
  return ns + "@(" + Join(bind) + ")";
}

bool Bindings::Contains(const Bindings& other) const {
  if (ns != other.ns) return false;
  // With equal sizes the whole texts are compared, so order matters. A larger list only needs each
  // of other's endpoints somewhere in it.
  if (bind.size() == other.bind.size()) return Equal(other);
  if (bind.size() < other.bind.size()) return false;
  return std::all_of(other.bind.begin(), other.bind.end(), [&](const std::string& e) {
    return std::find(bind.begin(), bind.end(), e) != bind.end();
  });
}

bool Bindings::RequiresIPv6() const {
  return std::any_of(bind.begin(), bind.end(),
                     [](const std::string& e) { return !e.empty() && e[0] == '['; });
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  Bindings b;
  std::string_view list = text;
  // Any '@' means the namespace form, and exactly one "@(" is allowed, so "a@(b@(x))" is rejected.
  if (text.find('@') != std::string_view::npos) {
    size_t sep = text.find("@(");
    if (sep == std::string_view::npos || text.find("@(", sep + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view ns = text.substr(0, sep);
    std::string_view rest = text.substr(sep + 2);
    // rest needs at least one character before the closing ')', so "ns@()" fails here.
    if (ns.empty() || rest.size() < 2 || rest.back() != ')') return std::nullopt;
    b.ns = std::string(ns);
    list = rest.substr(0, rest.size() - 1);
  }
  for (std::string_view entry : Split(list, ',')) {
    if (resolve) {
      std::vector<std::string> eps = net::GetOrResolveBindStr(entry);
      if (eps.empty()) return std::nullopt;
      b.bind.insert(b.bind.end(), eps.begin(), eps.end());
    } else {
      std::string ep = net::GetBindStr(entry);
      if (ep.empty()) return std::nullopt;
      b.bind.push_back(std::move(ep));
    }
  }
  if (b.bind.empty()) return std::nullopt;
  // One entry may resolve to several endpoints, so sorting fixes the order whatever the input or
  // resolver order.
  if (resolve) std::sort(b.bind.begin(), b.bind.end());
  return b;
}

std::string BindingsString(const std::optional<Bindings>& b) { return b ? b->String() : ""; }

// Both missing matches; exactly one missing never does.
bool BindingsContain(const std::optional<Bindings>& have, const std::optional<Bindings>& want) {
  if (!have || !want) return !have && !want;
  return have->Contains(*want);
}

}  // namespace nb::host

/*
 * Decides whether a command carries credentials and writes a copy of its BSON with credential
 * values replaced by kCredentialMask. A command counts when its verb, or the wrapped verb, has the
 * Credentials flag in the command table. It also counts when a speculativeAuthenticate element
 * sits at its top level or one level inside a wrapped command. Masking recurses through documents
 * and arrays: it is on from the top for credential commands, and always on beneath
 * speculativeAuthenticate.
 */
#include "digest/credentials.h"

#include <algorithm>
#include <array>

#include "digest/command_table.h"
#include "digest/text.h"

namespace nb::digest {
namespace {

// Only name is lowered, so lower must already be all lower case; differing lengths fail at once.
bool equalsLower(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i) {
    if (AsciiLower(name[i]) != lower[i]) return false;
  }
  return true;
}

// Matches case-insensitively, so "PWD" and "Password" count.
bool isCredentialField(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kFields = {"payload", "pwd", "password", "key",
                                                              "nonce"};
  for (std::string_view f : kFields) {
    if (equalsLower(name, f)) return true;
  }
  return false;
}

// `masking`: credential fields at this level are masked; below an element named
// speculativeAuthenticate they always are.
void appendMasked(std::span<const Element> elements, bool masking, bson_t* out) {
  // Reused for each nested element and cleared first, so one sibling's children never reach
  // another's copy.
  Document children;
  for (const Element& e : elements) {
    const std::string_view name = e.Name();
    const int name_len = static_cast<int>(name.size());
    // The mask replaces the value whatever its type, so a binary payload or a numeric key becomes
    // a string.
    if (masking && isCredentialField(name)) {
      bson_append_utf8(out, name.data(), name_len, kCredentialMask.data(),
                       static_cast<int>(kCredentialMask.size()));
    } else if (e.IsDocument() || e.IsArray()) {
      children.clear();
      AppendChildren(e, children);
      // Once on, masking stays on for the whole subtree.
      const bool below = masking || StartsSpeculativeAuthentication(name);
      bson_t child;
      if (e.IsDocument()) {
        bson_append_document_begin(out, name.data(), name_len, &child);
        appendMasked(children, below, &child);
        bson_append_document_end(out, &child);
      } else {
        bson_append_array_begin(out, name.data(), name_len, &child);
        appendMasked(children, below, &child);
        bson_append_array_end(out, &child);
      }
    } else {
      // Values that are neither documents nor arrays, and are not masked, are copied unchanged.
      const bson_iter_t it = e.Iter();
      bson_append_iter(out, name.data(), name_len, &it);
    }
  }
}

bool isCredentialCommand(std::span<const Element> doc, std::string_view wrapped) {
  // Reads doc[0], so callers must pass a non-empty document.
  return IsCredentialCommand(wrapped.empty() ? doc[0].Name() : wrapped);
}

// A speculative authentication at the top level of the command, or of the
// command wrapped in its first element.
bool hasSpeculative(std::span<const Element> doc, std::string_view wrapped) {
  for (const Element& e : doc) {
    if (StartsSpeculativeAuthentication(e.Name())) return true;
  }
  // Only one level inside the wrapper is searched.
  if (wrapped.empty() || !doc[0].IsDocument()) return false;
  Document inner;
  AppendChildren(doc[0], inner);
  return std::any_of(inner.begin(), inner.end(),
                     [](const Element& e) { return StartsSpeculativeAuthentication(e.Name()); });
}

}  // namespace

bool IsCredentialCommand(std::string_view verb) {
  const MongoMethodDesc* desc = LookupMethod(CommandVerb(verb));
  return desc != nullptr && desc->Credentials;
}

// The authentication a driver starts inside its first hello or isMaster.
bool StartsSpeculativeAuthentication(std::string_view name) {
  return equalsLower(name, "speculativeauthenticate");
}

bool CarriesCredentials(std::span<const Element> doc, std::string_view wrapped) {
  return !doc.empty() && (isCredentialCommand(doc, wrapped) || hasSpeculative(doc, wrapped));
}

std::vector<uint8_t> MaskCredentials(std::span<const Element> doc, std::string_view wrapped) {
  bson_t out = BSON_INITIALIZER;
  // Masking starts on only for credential commands; appendMasked turns it on for a
  // speculativeAuthenticate subtree either way. An empty input gives the bytes of an empty BSON
  // document.
  appendMasked(doc, !doc.empty() && isCredentialCommand(doc, wrapped), &out);
  std::vector<uint8_t> bytes(bson_get_data(&out), bson_get_data(&out) + out.len);
  bson_destroy(&out);
  return bytes;
}

}  // namespace nb::digest

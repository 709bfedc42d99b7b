// Credentials seen on the wire never leave the agent: the payloads of an
// authentication exchange (saslStart, saslContinue, the legacy authenticate
// and copydb handshakes, a hello's speculative authentication) and the
// passwords of user management (createUser, updateUser) are replaced by a fixed mask in every form
// of a request the agent renders or sends on: the full query text of samples, events and reports,
// and the raw request attached to samples. The digest text shows no values at all.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "digest/bson_doc.h"

namespace nb::digest {

// What a credential's value becomes (a string, whatever its type was).
inline constexpr std::string_view kCredentialMask = "******";

// Whether the request document `doc` carries credentials: it is a command that
// does, or it starts an authentication speculatively (a hello or isMaster with
// speculativeAuthenticate). `wrapped` is the name of the command found inside
// {$query: {...}} (empty when the command is not wrapped), as the command
// parser reported it.
bool CarriesCredentials(std::span<const Element> doc, std::string_view wrapped);

// The two ways CarriesCredentials decides, for a reader that sees the names
// itself: the command named `verb` (the first element's name, or the wrapped
// command's) carries credentials; an element of this name at the top level
// starts an authentication speculatively.
bool IsCredentialCommand(std::string_view verb);
bool StartsSpeculativeAuthentication(std::string_view name);

// The document with the value of every credential field replaced by
// kCredentialMask: at any depth in a command that carries credentials, and
// below speculativeAuthenticate in any other. The fields are "payload", "pwd",
// "password", "key" and "nonce", in any letter case; elsewhere such names are
// ordinary data ("key" of an index) and are left alone.
std::vector<uint8_t> MaskCredentials(std::span<const Element> doc, std::string_view wrapped);

}  // namespace nb::digest

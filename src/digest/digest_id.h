// The digest identifier: the first 8 bytes of the MD5 digest of a digest text,
// read as a big-endian unsigned integer. It keys every per-digest metric and is
// written as 16 lower-case hexadecimal digits.
//
// Thread-safe, and allocation-free on the decode path once warm (OpenSSL's
// one-shot MD5; the remembered text below is kept in storage of the thread's).
#pragma once

#include <cstdint>
#include <string_view>

namespace nb::digest {

uint64_t DigestID(std::string_view text);

// Remembers, for the calling thread, that `id` is DigestID(text): until
// another text is remembered, DigestID of a text equal to it byte for byte
// gives `id` without hashing again; any other text is hashed. The command
// parser remembers the text it writes when it knows that text's identifier
// (a command shape seen before), so the event built from the text hashes it
// only if it changed since (cut, or given a prefix).
void RememberDigestID(std::string_view text, uint64_t id);

}  // namespace nb::digest

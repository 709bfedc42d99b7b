// The process-wide settings of decoding, digesting and tagging, in one place.
//
// Fixed at start-up: one DecodeSettings value (digest levels, longest digest,
// tag options, collapsible prefixes, longest request kept for sampling). Start-up
// installs it on the main thread before any thread that decodes starts, then
// seals it; every decoder reads it without a lock through Settings().
//
// Changing while the agent runs: the slow-query threshold and the tagging
// switch, each one atomic, with its writers and readers named below.
//
// They live in digest, the lowest subsystem that all their readers and writers
// (digest, mongo, metrics, shell, nb-docdb-digest) build on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "digest/digest_length.h"
#include "digest/levels.h"
#include "digest/tags.h"

namespace nb::digest {

struct DecodeSettings {
  // Options digest-sort and digest-strip; read once per parsed command.
  Levels levels;
  // Option digest-tags: which tag components go through the name normaliser.
  TagMode tag_mode = TagMode::kBoth;
  // Option tag-delimiters: between a tag's name and value, and between tags.
  char tag_name_value = '=';
  char tag_between = ' ';
  // Option digest-pfx-collapse: once the normalised output of a name ends
  // with one of these, "?" is written and the name ends. Each ends in a
  // separator.
  std::vector<std::string> collapsible_prefixes;
  // Option max-digest-length: 1 to 65000.
  size_t max_digest_length = kDefaultMaxDigestLength;
  // Option max-important-sample-length: raw request bytes longer than this
  // are not kept for sampling (read by the mongo validators).
  int64_t max_important_sample_length = 16384;
  // Whether the decoders keep each request's bytes to render its full text
  // on demand (read by the mongo validators). A reader that never reads the
  // texts (nb-docdb-digest's metrics and summary) turns it off: its events
  // then carry no text, as if every request were too long to keep.
  bool keep_request_texts = true;

  // Sets the delimiters from a two-byte text; returns false (and keeps them)
  // for any other length.
  bool SetTagDelimiters(std::string_view delimiters);
  // Sets the collapsible prefixes. Empty entries are skipped; an entry that
  // does not end in a separator is dropped and makes the result false.
  bool SetCollapsiblePrefixes(const std::vector<std::string>& list);
  // A value below 1 or above 65000 means 65000.
  void SetMaxDigestLength(int64_t length);

  bool operator==(const DecodeSettings&) const = default;
};

namespace internal {
// The installed value; written only by InstallDecodeSettings.
extern const DecodeSettings& installed_settings;
}  // namespace internal

// The decode settings the process runs with. A plain read: the value does not
// change once threads that decode have started (see InstallDecodeSettings).
inline const DecodeSettings& Settings() { return internal::installed_settings; }

// Replaces the decode settings. Start-up calls it on the main thread before
// it starts any thread that decodes (the agent: ApplyProcessWide in
// ConfigInit, before RunSnifferAgent starts capture, the strands and the
// tasks; nb-docdb-digest: before its sniffer and collector start), so thread
// creation orders the write before every read and reads need no lock.
// Once SealDecodeSettings has been called it ends the process instead.
void InstallDecodeSettings(DecodeSettings s);

// Called by start-up just before it starts the threads that decode: from
// then on InstallDecodeSettings (and so a test override) ends the process
// rather than change a value that is read without a lock.
void SealDecodeSettings();

// The slow-query threshold; a query slower than this is flagged slow.
// Writers: ApplyProcessWide at start-up (option slow-query-time),
// ApplyMetricAgentData on the "server vars" thread (the metrics agent's
// slowOpThresholdMs), nb-docdb-digest's start-up.
// Readers: MongoQueryEvent::SlowQueryFlag, on SampleMetrics and on
// nb-docdb-digest's collector thread. Atomic and relaxed: a reader may see
// the old value for a moment, which flags a query by the old threshold.
std::chrono::nanoseconds SlowQueryThreshold();
// Sets it and returns the previous value.
std::chrono::nanoseconds ExchangeSlowQueryThreshold(std::chrono::nanoseconds d);

// The tagging switch, false until the high-tag-rate handling turns it on for
// good. Writer: metrics' handleHighTagRate and DefaultTagBlocker, on
// SampleMetrics. Readers: QueryMetrics::Tagging and handleHighTagRate, on
// SampleMetrics (beside its own disable-tagging option).
std::atomic<bool>& TaggingDisabled();

}  // namespace nb::digest

/*
 * Reports the agent to the API: Setup fills a status header under mu_, Send stamps it and posts it
 * with the task table, and SendLoop repeats Send on clock ticks at a per-agent second of each
 * minute. Setup must come first, since Send calls through the api_ pointer it stores. Start-up and
 * shutdown events are one-off posts, each with a fresh random UUID.
 */
#include "reporting/checkin.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <random>

#include "delivery/sample.h"
#include "digest/digest_id.h"
#include "log/log.h"

namespace nb::reporting {

namespace {

delivery::Event AgentEvent(uint64_t host, std::string type, std::string message) {
  delivery::Event e;
  e.start = base::Now();
  e.uuid = RandomUuid();
  e.host = host;
  e.type = std::move(type);
  e.level = "info";
  e.message = std::move(message);
  return e;
}

}  // namespace

void Checkin::Setup(std::string agent, std::string version, const std::string& build_version,
                    delivery::ApiClient* api) {
  std::lock_guard lock(mu_);
  agent_ = std::move(agent);
  api_ = api;
  header_.pid = static_cast<int>(::getpid());
  header_.version = std::move(version);
  header_.started = base::SecondOf(clock_->Now());
  header_.ts = header_.started;
  // rfind takes the last blank, so "1.8.429 build abc123" gives "abc123", while no blank at all,
  // or a blank at position 0 as in " abc", gives an empty sha.
  size_t blank = build_version.rfind(' ');
  header_.sha = blank == std::string::npos || blank == 0 ? "" : build_version.substr(blank + 1);
}

delivery::AgentStatus Checkin::Header() {
  std::lock_guard lock(mu_);
  return header_;
}

CheckinOutcome Checkin::Send(uint64_t host) {
  delivery::AgentStatus body;
  {
    // Only the header copy happens under the lock; the task snapshot and the network call run
    // outside it, so a slow API never holds up Setup or Header.
    std::lock_guard lock(mu_);
    header_.ts = base::SecondOf(clock_->Now());
    body = header_;
  }
  body.tasks = table_.Snapshot();
  long code = 0;
  std::string status_text;
  base::Status s = api_->CheckIn(host, agent_, body, &code, &status_text);
  // The HTTP code is checked first: any reply other than 200 is kHttpStatus whatever the status
  // says, while code 0 means no reply arrived, so a failed status then means a transport failure.
  if (code != 0 && code != 200) {
    log::Printf("checkin failed with http status {} {}", code, status_text);
    return CheckinOutcome::kHttpStatus;
  }
  if (!s.ok()) {
    log::Warnf("checkin failed: {}", s.message());
    return CheckinOutcome::kFailed;
  }
  log::Printf("checkin OK");
  return CheckinOutcome::kOk;
}

uint32_t CheckinSeed(const std::string& token, uint64_t host) {
  return static_cast<uint32_t>(digest::DigestID(fmt::format("{}:{}", token, host)));
}

base::Ts NextCheckinTime(base::Ts now, uint32_t seed) {
  // Rounds up to a whole minute: 12:00:30 becomes 12:01:00, while 12:01:00 stays as it is.
  base::Ts minute = (now + 59) / 60 * 60;
  return base::RandomlyWithinNext(minute, 60, seed);
}

void Checkin::SendLoop(const std::string& token, uint64_t host,
                       base::Chan<tick::TimePoint>& ticks) {
  const uint32_t seed = CheckinSeed(token, host);
  std::optional<base::Ts> next;
  while (auto tick = ticks.Recv()) {
    // next is empty until the first check-in, so the first tick always sends and later ticks
    // before next are skipped; next is then computed from the clock after Send returns, not from
    // the tick.
    if (next && base::SecondOf(*tick) < *next) continue;
    (void)Send(host);
    next = NextCheckinTime(base::SecondOf(clock_->Now()), seed);
    log::Debugf("\tCheckin done! Go again at {}", *next);
  }
}

void SendStartupEvent(delivery::ApiClient& api, uint64_t host, const std::string& agent,
                      const std::string& version) {
  auto s = api.CreateEvent(
      AgentEvent(host, "Agent Startup", fmt::format("{} starting version {}", agent, version)));
  if (s.ok()) {
    log::Printf("sent agent startup event to API");
  } else {
    log::Printf("could not send agent startup event to API");
  }
}

void SendShutdownEvent(delivery::ApiClient& api, uint64_t host, const std::string& message) {
  log::Printf("sending shutdown event");
  if (auto s = api.CreateEvent(AgentEvent(host, "Agent Shutdown", message)); !s.ok()) {
    log::Printf("could not send shutdown event: {}", s.message());
  }
}

std::string RandomUuid() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (uint8_t& x : b) x = static_cast<uint8_t>(rd());
  }
  // Forces the version nibble to 4 and the top two variant bits to 10; if RAND_bytes fails,
  // std::random_device fills the bytes instead.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
}

}  // namespace nb::reporting

// The digest upload queue: remembers which query ids the service has already
// been given (an LRU of ids), holds new digest texts in a bounded queue, and
// uploads them once per tick in batches whose size adapts to failures.
//
// QueueQueryDigest may be called from one producer task while the sender
// runs on its own thread; the queue and the LRU are guarded by one lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/u64_lru.h"
#include "delivery/api_client.h"
#include "tick/clock.h"

namespace nb::delivery {

enum class QueueStatus : uint8_t {
  kQueued = 1,
  kNotNeeded = 2,  // no queue, id 0, empty digest, or id already known
  kQueueFull = 3,  // not remembered: offered again the next time it is seen
};

inline constexpr size_t kInitialDigestBatch = 64;

class DigestQueue {
 public:
  // Starts the sender on its own thread, driven by `ticks`. The sender ends
  // when `ticks` closes (without uploading what it holds) or on the first tick
  // after Close (uploading everything it holds); the destructor waits for it.
  DigestQueue(size_t queue_size, uint32_t lru_capacity, int obfuscation, QueryUploader& api,
              base::Chan<tick::TimePoint>& ticks, std::function<void()> quit = nullptr);
  ~DigestQueue();
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  QueueStatus QueueQueryDigest(uint64_t id, uint32_t created, std::string type,
                               std::string_view digest,
                               std::map<std::string, std::vector<std::string>> tags = {});
  void Close();
  // "queue[<size>]:<queued> lru[<capacity>]:{<lru ids>}"
  std::string String();

 private:
  void RunSender(base::Chan<tick::TimePoint>& ticks);
  bool FlushQueries(const std::vector<Query>& batch);

  const size_t queue_size_;
  const int obfuscation_;
  QueryUploader& api_;
  std::function<void()> quit_;
  base::Chan<Query> digests_;
  std::mutex dict_mu_;
  base::U64Lru dict_;  // guarded by dict_mu_
  std::jthread sender_;
};

}  // namespace nb::delivery

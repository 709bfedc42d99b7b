/*
 * Producers call QueueQueryDigest, which checks the id LRU and puts new digests on a bounded
 * channel, both under one lock. A sender thread drains that channel into its own backlog once per
 * tick and uploads one batch. The batch starts at kInitialDigestBatch and halves on each failure
 * down to 1. It doubles after a third full successful batch in a row while more is still held. A
 * failure while more than half the queue size is held drops the backlog and evicts its ids, so
 * they can be queued again.
 */
#include "delivery/digest_queue.h"

#include "log/log.h"
#include "status/state.h"

namespace nb::delivery {

DigestQueue::DigestQueue(size_t queue_size, uint32_t lru_capacity, int obfuscation,
                         QueryUploader& api, base::Chan<tick::TimePoint>& ticks,
                         std::function<void()> quit)
    : queue_size_(queue_size),
      obfuscation_(obfuscation),
      api_(api),
      quit_(std::move(quit)),
      digests_(queue_size),
      dict_(lru_capacity) {
  // The sender keeps a reference to ticks, which must outlive this object; it runs until ticks
  // closes or the first tick after Close.
  sender_ = std::jthread([this, &ticks] { RunSender(ticks); });
}

DigestQueue::~DigestQueue() {
  if (sender_.joinable()) sender_.join();
}

QueueStatus DigestQueue::QueueQueryDigest(uint64_t id, uint32_t created, std::string type,
                                          std::string_view digest,
                                          std::map<std::string, std::vector<std::string>> tags) {
  // A queue of size 0 exists but never has room: its digests count as
  // discarded (3), not as not needed.
  if (id == 0 || digest.empty()) return QueueStatus::kNotNeeded;
  // The lookup, the send and the push all happen under one lock, so two calls with the same new id
  // cannot both be queued.
  std::lock_guard lock(dict_mu_);
  if (dict_.Contains(id)) {
    dict_.Push(id);  // most recently used
    return QueueStatus::kNotNeeded;
  }
  if (!digests_.TrySend(
          Query{id, created, std::move(type), std::string(digest), std::move(tags)})) {
    return QueueStatus::kQueueFull;
  }
  dict_.Push(id);
  return QueueStatus::kQueued;
}

void DigestQueue::Close() { digests_.Close(); }

std::string DigestQueue::String() {
  std::lock_guard lock(dict_mu_);
  return fmt::format("queue[{}]:{} lru[{}]:{{{}}}", queue_size_, digests_.Len(), dict_.Cap(),
                     dict_.String());
}

bool DigestQueue::FlushQueries(const std::vector<Query>& batch) {
  if (batch.empty()) return true;
  if (log::Enabled(log::kDebug)) {
    std::string ids;
    for (size_t i = 0; i < batch.size() && i < 6; ++i) {
      ids += fmt::format("{}{:016x}", i ? " " : "", batch[i].id);
    }
    if (batch.size() > 6) ids += fmt::format(" ...({} more)", batch.size() - 6);
    log::Debugf("-> QueryAPI: [{}]", ids);
  }
  if (auto s = api_.BulkCreate(batch); !s.ok()) {
    log::Warnf("error sending {} digests to the API: {}", batch.size(), s.message());
    return false;
  }
  log::Debugf("Sent {} Digests to the API without error", batch.size());
  return true;
}

void DigestQueue::RunSender(base::Chan<tick::TimePoint>& ticks) {
  auto state = status::Start("SendDigestsToAPI");
  status::ExitAtScopeEnd exit_guard(*state);
  std::deque<Query> held;
  size_t batch_size = kInitialDigestBatch;
  int streak = 0;
  while (ticks.Recv()) {
    bool closed = false;
    // Held digests never exceed the queue size; with a size of 0 nothing is taken, so only closing
    // ticks ends this loop.
    while (held.size() < queue_size_) {
      Query q;
      base::RecvStatus rs = digests_.TryRecv(q);
      if (rs == base::RecvStatus::kClosed) closed = true;
      if (rs != base::RecvStatus::kValue) break;
      if (obfuscation_ > 1) q.digest.clear();  // only the id goes out
      held.push_back(std::move(q));
    }
    if (closed) {
      (void)FlushQueries({held.begin(), held.end()});
      break;
    }
    if (held.empty()) continue;
    size_t n = std::min(batch_size, held.size());
    if (FlushQueries({held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n)})) {
      state->Ok();
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
      // Trace from the test: at a batch of 1, three full successes with more still held make it 2,
      // and three more make it 4.
      if (n == batch_size) {
        if (++streak > 2 && held.size() > batch_size) {
          batch_size *= 2;
          streak = 0;
        }
      } else {
        streak = 0;
      }
      continue;
    }
    state->Error("digest upload failed");
    if (batch_size > 1) batch_size /= 2;
    streak = 0;
    if (held.size() > queue_size_ / 2) {
      // Forget the backlog so that each query is offered again when next seen.
      std::lock_guard lock(dict_mu_);
      for (const Query& q : held) dict_.Evict(q.id);
      held.clear();
    }
  }
  if (quit_) quit_();
}

}  // namespace nb::delivery

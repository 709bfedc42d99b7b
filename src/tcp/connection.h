// One tracked TCP connection and its reassembly: the segments of each direction are
// kept in order per turn (a request turn, then a response turn, alternating) and
// offered to the connection's protocol decoder at the first segment of a turn, at the
// change of turn, at the stream length limit, at close and, in async mode, when the
// turn has been waiting too long.
//
// Threading: in sync mode everything runs on the capture task. After SetAsyncMode the
// buffers, handler and turn state belong to the connection's strand; the capture task
// only enqueues saved copies of segments (Enqueue) and, on close, the end marker.
// The fields under "table state" belong to the sniffer's capture task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tcp/handler.h"
#include "tcp/segment.h"
#include "tcp/strand_pool.h"
#include "tcp/stream.h"
#include "tcp/wait_timer.h"

namespace nb::tcp {

enum SyncStatus : uint32_t {
  kStatusSync = 0,
  kStatusSyncIgnored = 1,
  kStatusAsync = 2,
  kStatusAsyncIgnored = 3,
  kStatusClosing = 4,
  kStatusClosed = 5,
};

class TcpConnection;

// What an async connection needs from the sniffer that tracks it. The connection keeps
// its owner alive until its strand has finished.
class AsyncOwner {
 public:
  virtual ~AsyncOwner() = default;
  virtual void EmitEvent(ConnectionState state, const std::shared_ptr<const ConnectionInfo>& c) = 0;
  // After an unexpected failure: drop the connection from the table if it is still there.
  virtual void ForgetFailed(const TcpConnection& conn) = 0;
  virtual void AsyncTaskEnded() = 0;
  virtual const std::string& DeviceName() const = 0;
};

class TcpConnection : public StrandPool::Task, public std::enable_shared_from_this<TcpConnection> {
 public:
  static constexpr size_t kAsyncQueueCapacity = 100;
  static constexpr std::chrono::milliseconds kFirstWait{200};
  static constexpr std::chrono::milliseconds kForceAfter{5000};
  // Segments that may lie behind the first gap before an unforced delivery gives up on
  // the readable part.
  static constexpr uint32_t kMaxBehindGap = 16;

  // stream_length_limit: segments per direction before a forced delivery; 0 = none.
  TcpConnection(std::shared_ptr<const ConnectionInfo> info,
                std::unique_ptr<TcpConnectionHandler> handler, uint32_t stream_length_limit);
  ~TcpConnection() override;

  struct PushResult {
    bool retained = false;  // the segment is now held in a buffer
    bool abandon = false;   // the decoder said the stream is not its protocol
  };
  // Places one segment (its IsRequest says the direction).
  PushResult PushPacket(Segment&& seg);
  // Delivers and empties both buffers.
  void PushFIN(bool with_ts, bool skip_response);
  // Offers one buffer to the handler. 0: nothing could be delivered, 1: partly
  // consumed, 2: buffer empty.
  int SendPartialPayload(bool is_request, bool force, bool use_last_ts);
  // Ends the connection: synchronously, or by handing the end marker to its strand.
  void Close();

  // Moves the connection to its strand. The caller counts it as an active async task.
  void SetAsyncMode(std::shared_ptr<AsyncOwner> owner);
  // Capture side of async mode: queues a saved segment, waiting while 100 are queued.
  // Returns false (segment dropped) when the connection's strand has ended.
  bool Enqueue(Segment&& seg);

  const std::shared_ptr<const ConnectionInfo>& Info() const { return info_; }
  uint64_t Key() const { return info_->key; }

  // Table state (the sniffer's capture task).
  int64_t synTs = 0;  // ns since the epoch of the opening client SYN, 0 if none
  int64_t ackTs = 0;  // ns of the first pure client ACK of the handshake
  uint32_t usageListNode = 0;
  bool seenAck = false;
  bool lastOpWasARequest = false;
  std::atomic<uint32_t> syncStatus{kStatusSync};

  // Reassembly state (the task that owns the connection).
  uint32_t nextSequenceNumber = 0;
  bool processingResponse = false;
  TcpStream request;
  TcpStream response;

  // Strand side (StrandPool::Task).
  void RunSome() override;
  std::optional<StrandPool::Clock::time_point> TimerFired(
      StrandPool::Clock::time_point when, StrandPool::Clock::time_point now) override;

 private:
  void Reset();
  void Clear();
  DecoderResponse Offer(bool is_request, Time ts, TcpReader* reader);
  // A request segment whose data ends at `end` was placed.
  void UpdateNextSequence(uint32_t end);
  void DropHandlerAndBuffers();

  // Async task steps.
  bool EnqueueItem(std::optional<Segment> item);
  void OnSegment(Segment&& seg);
  void OnTimer();
  void Arm();
  void Fail(const std::string& what);
  void Finish();
  void Kick();  // with q_mu_ held: make sure a worker will run the strand

  std::shared_ptr<const ConnectionInfo> info_;
  std::unique_ptr<TcpConnectionHandler> handler_;
  const uint32_t limit_;

  // Async state shared by the capture task, the timer thread and the strand.
  std::shared_ptr<AsyncOwner> owner_;
  std::mutex q_mu_;
  std::condition_variable not_full_;
  // nullopt: the end marker. Made by SetAsyncMode: most connections stay sync, and an
  // empty std::deque still allocates about 600 bytes, a third of an idle connection.
  std::unique_ptr<std::deque<std::optional<Segment>>> queue_;
  bool q_closed_ = false;  // the strand ended; nothing more is accepted
  bool running_ = false;   // posted to, or running on, a worker
  bool timer_due_ = false;
  WaitTimer timer_;

  // Strand-only state of the async task.
  std::chrono::milliseconds wait_{0};
  bool more_data_ = false;
  bool dir_request_ = false;
  bool abandoned_ = false;
};

}  // namespace nb::tcp

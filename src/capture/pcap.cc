/*
 * Wraps one libpcap handle for live or offline capture and turns its frames into TcpPackets for a
 * callback. A live handle comes from Create, takes its options from the Set* calls and only then
 * Activate; OpenOffline reads a named file or a copy of a descriptor and records the link type at
 * once. The loop entry points pass `this` through libpcap, and the static frame handlers recover
 * it, decode with the recorded link type, count failures in atomic per-status counters and let the
 * callback stop the loop. The mutex `m_` keeps BreakLoop, Getstats, Progress and Close off a
 * handle that is being closed, while the counters are read without it.
 */
#include "capture/pcap.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "capture/libpcap_int.h"
#include "log/log.h"

namespace nb::capture {

using base::Result;
using base::Status;

namespace {

// libpcap reports most failures as a return code only.
Status StatusError(int code) { return Status::Error(fmt::format("(errnum={})", code)); }

// libpcap error buffers: zero-filled so a call that fails without writing one still
// gives a (empty) NUL-terminated text.
struct ErrBuf {
  char text[PCAP_ERRBUF_SIZE] = {};
  Status Error() const { return Status::Error(text); }
};

}  // namespace

// The per-status counts are summed, so the text shows one decode error total rather than each
// reason.
std::string Stat::String() const {
  uint64_t decode_errors = 0;
  for (const auto& [name, count] : DecodeErr) decode_errors += count;
  return fmt::format("Captured: {}\nDecodeErr: {}\nReceived: {}\nDropped: {}\nIfDropped: {}",
                     Captured, decode_errors, Received, Dropped, IfDropped);
}

Pcap::~Pcap() { Close(); }

// The handle is created inactive; options must be set on it before Activate.
Result<std::unique_ptr<Pcap>> Pcap::Create(const std::string& device) {
  std::unique_ptr<Pcap> p(new Pcap());
  p->device_ = device;
  ErrBuf err;
  p->cptr_ = pcap_create(device.c_str(), err.text);
  if (p->cptr_ == nullptr) return err.Error();
  return p;
}

Status Pcap::SetBufferSize(int64_t bytes) {
  // A negative size is refused here; a size above INT_MAX is clamped to INT_MAX, the largest
  // libpcap takes.
  if (bytes < 0) return Status::Error("negative buffer size");
  int rc = pcap_set_buffer_size(cptr_, LibpcapInt(bytes));
  if (rc < 0) return StatusError(rc);
  return Status::Ok();
}

Status Pcap::SetSnaplen(int64_t snaplen) {
  int rc = pcap_set_snaplen(cptr_, LibpcapInt(snaplen));
  if (rc != 0) return StatusError(rc);
  // The clamped value is kept, which libpcap may still replace by its maximum at activation.
  snaplen_ = LibpcapInt(snaplen);
  return Status::Ok();
}

Status Pcap::SetPromisc(int on) {
  int rc = pcap_set_promisc(cptr_, on);
  if (rc != 0) return StatusError(rc);
  promisc_ = on;
  return Status::Ok();
}

Status Pcap::SetTimeout(int milliseconds) {
  int rc = pcap_set_timeout(cptr_, milliseconds);
  if (rc != 0) return StatusError(rc);
  timeout_ = milliseconds;
  return Status::Ok();
}

Status Pcap::Activate() {
  // libpcap's positive warnings (promiscuous mode unsupported, ...) fail too: the
  // capture would not be what was asked for.
  int rc = pcap_activate(cptr_);
  if (rc != 0) return StatusError(rc);
  // The link type is read once here and used for every frame the handlers decode.
  datalink_type_ = pcap_datalink(cptr_);
  if (datalink_type_ < 0) return Status::Error(fmt::format("invalid DLT {}", datalink_type_));
  return Status::Ok();
}

// Used for offline handles; on failure the handle is closed and nulled, so Close and the
// destructor skip it.
Status Pcap::SetLinkTypeFromHandle() {
  snaplen_ = pcap_snapshot(cptr_);
  datalink_type_ = pcap_datalink(cptr_);
  if (datalink_type_ < 0) {
    pcap_close(cptr_);
    cptr_ = nullptr;
    return Status::Error(fmt::format("invalid DLT {}", datalink_type_));
  }
  return Status::Ok();
}

Result<std::unique_ptr<Pcap>> Pcap::OpenOffline(const std::string& file_name, int fd) {
  std::unique_ptr<Pcap> p(new Pcap());
  ErrBuf err;
  // A file name takes precedence; `fd` is looked at only when the name is empty.
  if (!file_name.empty()) {
    p->file_name_ = file_name;
    p->cptr_ = pcap_open_offline(file_name.c_str(), err.text);
  } else {
    if (fd < 0) return Status::Error("no capture file or stream to read");
    // A duplicate is read and closed, so the caller's descriptor stays open and its own.
    int own = dup(fd);
    if (own < 0) return Status::Error(fmt::format("dup: {}", std::strerror(errno)));
    int flags = fcntl(own, F_GETFL);
    // Non-blocking mode is cleared on the shared open file so stdio reads wait for data instead of
    // failing when the stream is momentarily empty.
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) fcntl(own, F_SETFL, flags & ~O_NONBLOCK);
    FILE* stream = fdopen(own, "rb");
    if (stream == nullptr) {
      Status st = Status::Error(fmt::format("fdopen: {}", std::strerror(errno)));
      close(own);
      return st;
    }
    p->cptr_ = pcap_fopen_offline(stream, err.text);
    if (p->cptr_ == nullptr) fclose(stream);  // on success libpcap owns and closes it
  }
  if (p->cptr_ == nullptr) return err.Error();
  if (Status st = p->SetLinkTypeFromHandle(); !st.ok()) return st;
  return p;
}

Result<uint32_t> Pcap::Setfilter(const std::string& filter) {
  bpf_program program{};
  // The filter is compiled with optimization on and an unknown netmask.
  if (pcap_compile(cptr_, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) {
    return GetErr();
  }
  if (pcap_setfilter(cptr_, &program) == -1) {
    pcap_freecode(&program);
    return GetErr();
  }
  // The instruction count is read before the program is freed; only filters that were installed
  // are recorded in `filters_`.
  uint32_t instructions = program.bf_len;
  pcap_freecode(&program);
  filters_.push_back(filter);
  return instructions;
}

void Pcap::CountError(PktDecodeStatus status) {
  pkt_err_[static_cast<size_t>(status)].fetch_add(1, std::memory_order_relaxed);
}

uint32_t Pcap::DecodeErrors(PktDecodeStatus status) const {
  auto i = static_cast<size_t>(status);
  // A status outside the counter array counts as zero.
  return i < pkt_err_.size() ? pkt_err_[i].load(std::memory_order_relaxed) : 0;
}

void Pcap::OnFrameAllocless(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  auto* p = reinterpret_cast<Pcap*>(user);
  p->pkt_cnt_.fetch_add(1, std::memory_order_relaxed);
  // Decodes into the member record reused for every frame, so the payload view is valid only
  // during the callback; each failure is counted under its exact status.
  PktDecodeStatus st = NewPacketAllocless(*header, bytes, p->datalink_type_, p->packet_);
  if (st != PktDecodeStatus::kOk) {
    p->CountError(st);
    return;
  }
  // A callback returning true stops the loop after this frame.
  if (p->loop_callback_(p->packet_)) p->BreakLoop();
}

void Pcap::OnFrame(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  auto* p = reinterpret_cast<Pcap*>(user);
  p->pkt_cnt_.fetch_add(1, std::memory_order_relaxed);
  TcpPacket packet;
  if (NewPacketAllocless(*header, bytes, p->datalink_type_, packet) != PktDecodeStatus::kOk) {
    // Unlike the allocless handler, every failure here is counted as "unknown", so the layer at
    // fault is not recorded.
    p->CountError(PktDecodeStatus::kUnknown);
    return;
  }
  if (p->loop_callback_(packet)) p->BreakLoop();
}

void Pcap::Loop(int count, Callback callback, pcap_handler handler) {
  // Stored before pcap_loop starts because both frame handlers read it through the `this` passed
  // as user data.
  loop_callback_ = std::move(callback);
  int rc = pcap_loop(cptr_, count, handler, reinterpret_cast<u_char*>(this));
  if (rc == -1) log::Warnf("pcap_loop failure: {}", GetErr().message());
}

void Pcap::LoopWithCallbackAllocless(int count, Callback callback) {
  Loop(count, std::move(callback), &Pcap::OnFrameAllocless);
}

void Pcap::LoopWithCallback(int count, Callback callback) {
  Loop(count, std::move(callback), &Pcap::OnFrame);
}

std::pair<TcpPacket, int> Pcap::NextEx2() {
  pcap_pkthdr* header = nullptr;
  const u_char* bytes = nullptr;
  int rc = pcap_next_ex(cptr_, &header, &bytes);
  if (rc != 1) return {TcpPacket{}, rc};
  pkt_cnt_.fetch_add(1, std::memory_order_relaxed);
  // A negative recorded link type is replaced by the handle's own before decoding.
  if (datalink_type_ < 0) datalink_type_ = pcap_datalink(cptr_);
  TcpPacket packet;
  if (NewPacketAllocless(*header, bytes, datalink_type_, packet) != PktDecodeStatus::kOk) {
    CountError(PktDecodeStatus::kUnknown);
    // A frame that fails to decode returns code 0 with an empty packet, after counting it as
    // "unknown".
    return {TcpPacket{}, 0};
  }
  return {packet, 1};
}

void Pcap::BreakLoop() {
  // pcap_breakloop only sets a flag (and wakes a blocked poll), so it is called directly
  // rather than from a helper thread that could outlive the handle. The mutex keeps it
  // off a handle that is being closed.
  std::lock_guard lock(m_);
  if (cptr_ != nullptr && !closed_) pcap_breakloop(cptr_);
}

Result<Stat> Pcap::Getstats() {
  pcap_stat ps{};
  {
    std::lock_guard lock(m_);
    if (cptr_ == nullptr || closed_) return Status::Error("capture handle is closed");
    // The libpcap counters are read under the lock; the atomic counters below need none.
    if (pcap_stats(cptr_, &ps) == -1) return GetErr();
  }
  Stat stat;
  stat.DecodeErr = DecodeErrorCounts();
  stat.Captured = pkt_cnt_.load(std::memory_order_relaxed);
  stat.Received = ps.ps_recv;
  stat.Dropped = ps.ps_drop;
  stat.IfDropped = ps.ps_ifdrop;
  return stat;
}

std::map<std::string, uint32_t> Pcap::DecodeErrorCounts() const {
  std::map<std::string, uint32_t> counts;
  // Index 0 is kOk and is skipped; zero counts are left out, so the map holds only statuses that
  // occurred, keyed by name.
  for (size_t i = 1; i < pkt_err_.size(); ++i) {
    uint32_t n = pkt_err_[i].load(std::memory_order_relaxed);
    if (n != 0) counts[std::string(String(static_cast<PktDecodeStatus>(i)))] = n;
  }
  return counts;
}

ReadProgress Pcap::Progress() {
  ReadProgress p;
  p.frames = pkt_cnt_.load(std::memory_order_relaxed);
  p.decode_errors = DecodeErrorCounts();
  std::lock_guard lock(m_);
  if (closed_) {
    // After Close the handle's stream is gone, so the offset saved by Close is reported.
    p.file_offset = final_offset_;
  } else if (cptr_ != nullptr && !file_name_.empty()) {
    // stdio locks the stream, so this is safe against the loop's reads on another thread.
    if (FILE* f = pcap_file(cptr_); f != nullptr) p.file_offset = ftello(f);
  }
  return p;
}

// The text libpcap keeps for the handle's last error.
Status Pcap::GetErr() { return Status::Error(pcap_geterr(cptr_)); }

int Pcap::Datalink() { return pcap_datalink(cptr_); }

void Pcap::Close() {
  std::lock_guard lock(m_);
  if (cptr_ == nullptr || closed_) return;
  // The offset is read before pcap_close because the stream goes with the handle; only named files
  // record one.
  if (FILE* f = file_name_.empty() ? nullptr : pcap_file(cptr_); f != nullptr) {
    final_offset_ = ftello(f);
  }
  pcap_close(cptr_);
  // `cptr_` is not cleared; `closed_` makes Close and the other locked calls skip the freed
  // handle, so Close may run more than once.
  closed_ = true;
}

}  // namespace nb::capture

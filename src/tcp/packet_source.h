// TcpPacketGenerator: where a sniffer's segments come from. LibpcapTcpPacketGenerator
// forwards to a capture handle (live device, capture file or a helper's stream).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "capture/pcap.h"

namespace nb::tcp {

class TcpPacketGenerator {
 public:
  virtual ~TcpPacketGenerator() = default;
  // Thread-safe and harmless on a closed source.
  virtual void BreakLoop() = 0;
  virtual void Close() = 0;
  virtual int Datalink() = 0;
  virtual base::Result<capture::Stat> GetStats() = 0;
  // How far the source has read; from any thread, also once closed.
  virtual capture::ReadProgress Progress() = 0;
  // Runs on the calling thread until broken, the end of the input or an error.
  virtual void LoopWithCallbackAllocless(int count, capture::Pcap::Callback callback) = 0;
  virtual base::Result<uint32_t> Setfilter(const std::string& filter) = 0;
};

class LibpcapTcpPacketGenerator : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(std::unique_ptr<capture::Pcap> handle)
      : handle_(std::move(handle)) {}
  void BreakLoop() override { handle_->BreakLoop(); }
  void Close() override { handle_->Close(); }
  int Datalink() override { return handle_->Datalink(); }
  base::Result<capture::Stat> GetStats() override { return handle_->Getstats(); }
  capture::ReadProgress Progress() override { return handle_->Progress(); }
  void LoopWithCallbackAllocless(int count, capture::Pcap::Callback callback) override {
    handle_->LoopWithCallbackAllocless(count, std::move(callback));
  }
  base::Result<uint32_t> Setfilter(const std::string& filter) override {
    return handle_->Setfilter(filter);
  }

 protected:
  capture::Pcap& handle() { return *handle_; }

 private:
  std::unique_ptr<capture::Pcap> handle_;
};

}  // namespace nb::tcp

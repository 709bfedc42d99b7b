// A connection handler for the capture-path benchmarks: it takes every readable
// segment of a turn and keeps nothing, so the tracker's own work is what is measured.
#pragma once

#include "tcp/handler.h"
#include "tcp/reader.h"

namespace nb::bench {

class ConsumingHandler : public tcp::TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnReset() override {}
  tcp::DecoderResponse OnRequest(tcp::Time, tcp::TcpReader* r) override { return Take(r); }
  tcp::DecoderResponse OnResponse(tcp::Time, tcp::TcpReader* r) override { return Take(r); }

 private:
  static tcp::DecoderResponse Take(tcp::TcpReader* r) {
    if (r == nullptr) return tcp::DecoderResponse::kDone;
    r->ix = r->PayloadStats().readable_segments;
    r->TrimAndSave();
    return r->Stream().Empty() ? tcp::DecoderResponse::kDone : tcp::DecoderResponse::kNeedMore;
  }
};

}  // namespace nb::bench

#include "tcp/payload_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tcp/segment.h"

namespace nb::tcp {
namespace {

std::string Text(const Segment& s) {
  return std::string(reinterpret_cast<const char*>(s.pkt.Payload.data()), s.Len());
}

Segment Saved(const std::string& data) {
  capture::TcpPacket p;
  p.Payload = base::AsBytes(data);
  return Segment::Copy(p);
}

// Saved payloads of every size around the block size keep their bytes while
// others are released and their storage reused, on the thread that saved them
// and on another one, past the number of blocks a thread keeps.
TEST(PayloadBuffer, SavedPayloadsStayIntactWhileStorageIsReused) {
  const std::vector<size_t> sizes = {1, PayloadBuffer::kBlockSize - 1, PayloadBuffer::kBlockSize,
                                     PayloadBuffer::kBlockSize + 1, 3 * PayloadBuffer::kBlockSize};
  std::vector<std::string> texts;
  std::vector<Segment> kept;
  for (int round = 0; round < 3; ++round) {
    std::vector<Segment> passing;
    for (size_t i = 0; i < 2 * PayloadBuffer::kKeptBlocks + 10; ++i) {
      const std::string t(sizes[i % sizes.size()], static_cast<char>('a' + (i + round) % 26));
      if (i % 3 == 0) {
        texts.push_back(t);
        kept.push_back(Saved(t));
      } else {
        passing.push_back(Saved(t));
      }
    }
    // Half are released here, half on a thread of their own.
    std::vector<Segment> other(std::make_move_iterator(passing.begin() + passing.size() / 2),
                               std::make_move_iterator(passing.end()));
    passing.resize(passing.size() / 2);
    passing.clear();
    std::thread([v = std::move(other)]() mutable { v.clear(); }).join();
  }
  // A moved segment keeps its payload where it was.
  const uint8_t* at = kept.front().pkt.Payload.data();
  Segment moved = std::move(kept.front());
  EXPECT_EQ(moved.pkt.Payload.data(), at);
  kept.front() = std::move(moved);
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(Text(kept[i]), texts[i]) << i;
}

}  // namespace
}  // namespace nb::tcp

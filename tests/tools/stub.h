#pragma once
// Uploading and starting an image through the ROM, as a host does.
#include <gtest/gtest.h>

#include "frame_client.h"

namespace simtest {

struct Segment {
  uint32_t addr;
  Bytes data;
};

// Uploads the segments in 6144-byte blocks and starts the image at `entry`; expects the reply
// to "leave RAM download mode" and then the OHAI frame.
inline void UploadAndStart(Client& c, const std::vector<Segment>& segs, uint32_t entry) {
  for (const Segment& s : segs) {
    uint32_t blocks = static_cast<uint32_t>((s.data.size() + 6143) / 6144);
    auto begin = c.Command(0x05, Words({static_cast<uint32_t>(s.data.size()), blocks, 6144, s.addr}));
    ASSERT_TRUE(begin);
    ASSERT_EQ(begin->body, Bytes({0, 0, 0, 0}));
    for (uint32_t k = 0; k < blocks; k++) {
      size_t from = k * 6144, to = std::min(s.data.size(), from + 6144);
      Bytes block(s.data.begin() + static_cast<long>(from), s.data.begin() + static_cast<long>(to));
      auto rep = c.Command(0x07, Concat(Words({static_cast<uint32_t>(block.size()), k, 0, 0}), block),
                           BlockChecksum(block));
      ASSERT_TRUE(rep);
      ASSERT_EQ(rep->body, Bytes({0, 0, 0, 0}));
    }
  }
  auto leave = c.Command(0x06, Words({entry == 0 ? 1u : 0u, entry}), 0, milliseconds(500));
  ASSERT_TRUE(leave);
  auto hello = c.Frame();
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, Bytes({'O', 'H', 'A', 'I'}));
}

}  // namespace simtest

// SLIP framing and the receive state that lasts from one read to the next.
#include <gtest/gtest.h>

#include "esp/loader.h"
#include "script_port.h"

namespace {

using esptest::Bytes;
using esptest::ScriptPort;
using namespace std::chrono_literals;

// The loader takes ownership of the port through the unique_ptr, so the raw pointer stays usable
// only while this Fixture lives. The tests use it to queue incoming chunks and to count reads and
// writes after ownership has moved.
struct Fixture {
  ScriptPort* port;
  esp::Loader loader;
  Fixture() : port(new ScriptPort), loader(std::unique_ptr<esp::Port>(port), nullptr) {}
};

// What each successive readPacket gives: the frame as hex, or the error text.
std::vector<std::string> readAll(const std::vector<Bytes>& chunks, int calls, esp::Duration timeout = 50ms) {
  Fixture f;
  // Every chunk is queued before the first read. A frame split across chunks therefore exercises
  // the decoder state that lasts from one readPacket call to the next.
  for (const auto& c : chunks) f.port->incoming.push_back(c);
  std::vector<std::string> out;
  for (int i = 0; i < calls; i++) {
    auto r = f.loader.readPacket(timeout);
    // Errors are turned into their message text, so timeouts and bad escapes compare against the
    // expected strings just like frame hex does.
    out.push_back(r ? util::Hex(*r) : "error: " + r.error().Message());
  }
  return out;
}

TEST(Slip, ReceiveCases) {
  const std::string timeout = "error: timed out waiting for the chip";
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    int calls;
    std::vector<std::string> want;
  } cases[] = {
      {"bytes before the first frame are dropped", {{0x11, 0x22, 0xC0, 0x01, 0x02, 0xC0}}, 1, {"0102"}},
      {"back-to-back frames", {{0xC0, 0x01, 0xC0, 0xC0, 0x02, 0xC0}}, 2, {"01", "02"}},
      {"a run of 0xC0 opens one frame", {{0xC0, 0xC0, 0xC0, 0x03, 0xC0}}, 2, {"03", timeout}},
      {"escapes", {{0xC0, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}}, 1, {"c0db"}},
      {"escape split across reads", {{0xC0, 0x05, 0xDB}, {0xDC, 0xC0}}, 1, {"05c0"}},
      {"bad escape, then the next frame still arrives",
       {{0xC0, 0x01, 0xDB, 0x7A, 0x02, 0xC0, 0xC0, 0x09, 0xC0}},
       2,
       {"error: invalid SLIP escape 0xdb 0x7a", "09"}},
      {"a frame cut by the time-out is completed by the next call", {{0xC0, 0x01, 0x02}}, 1, {timeout}},
  };
  for (const auto& c : cases) EXPECT_EQ(readAll(c.chunks, c.calls), c.want) << c.name;
}

TEST(Slip, UnfinishedFrameContinuesAfterTimeout) {
  Fixture f;
  f.port->incoming.push_back({0xC0, 0x01, 0x02});
  // The frame is still open when the 20 ms runs out, but 01 02 are kept. The second call adds 03
  // and the closing C0, which yields 010203.
  auto first = f.loader.readPacket(20ms);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(esp::ErrTimeout));
  f.port->incoming.push_back({0x03, 0xC0});
  auto second = f.loader.readPacket(20ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(util::Hex(*second), "010203");
}

TEST(Slip, BufferedFrameNeedsNoReadEvenWithZeroTimeout) {
  Fixture f;
  f.port->incoming.push_back({0xC0, 0x01, 0xC0, 0xC0, 0x02, 0xC0});
  ASSERT_TRUE(f.loader.readPacket(20ms));
  int reads = f.port->reads;
  // The first call already took both frames from the port, so the second frame is served from the
  // buffer. It arrives even with a zero timeout, and the read count does not change.
  auto second = f.loader.readPacket(0ns);
  ASSERT_TRUE(second);
  EXPECT_EQ(util::Hex(*second), "02");
  EXPECT_EQ(f.port->reads, reads);
}

TEST(Slip, FlushDropsAPartialFrame) {
  Fixture f;
  f.port->incoming.push_back({0xC0, 0x01});
  ASSERT_FALSE(f.loader.readPacket(10ms));
  // Without the flush, 01 would join 02 into a frame. With it, 02 falls outside any frame and is
  // dropped, and C0 C0 03 C0 gives "03".
  f.loader.flushInput();
  f.port->incoming.push_back({0x02, 0xC0, 0xC0, 0x03, 0xC0});
  auto r = f.loader.readPacket(20ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(util::Hex(*r), "03");
}

TEST(Slip, FrameLength) {
  // The largest legitimate frame, a 4096-byte read packet of nothing but escaped bytes, passes.
  {
    Fixture f;
    // Each 0xC0 is escaped to two bytes, so the wire frame is 8192 bytes plus its delimiters, and
    // this must stay under the length limit.
    f.port->incoming.push_back(esptest::slip(Bytes(4096, 0xC0)));
    auto r = f.loader.readPacket(1s);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, Bytes(4096, 0xC0));
  }
  // A gadget streaming bytes without ever closing its frame is cut off, and the next frame
  // after its eventual 0xC0 still arrives.
  Fixture f;
  f.port->incoming.push_back({0xC0});
  // Ten chunks of 8192 bytes make 81920 unclosed bytes, which is past the 65536 limit. After the
  // length error, the following C0 C0 07 C0 must still decode to 07.
  for (int i = 0; i < 10; i++) f.port->incoming.push_back(Bytes(8192, 0x55));
  f.port->incoming.push_back({0xC0, 0xC0, 0x07, 0xC0});
  auto r = f.loader.readPacket(1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "SLIP frame longer than 65536 bytes");
  auto next = f.loader.readPacket(1s);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(util::Hex(*next), "07");
}

TEST(Slip, SendEncodesEveryByte) {
  Fixture f;
  // An empty packet is still sent as two delimiters. The second packet escapes C0 as DB DC and DB
  // as DB DD.
  ASSERT_TRUE(f.loader.writePacket(Bytes{}));
  ASSERT_TRUE(f.loader.writePacket(Bytes{0x01, 0xC0, 0xDB, 0x02}));
  ASSERT_EQ(f.port->writes.size(), 2u);
  EXPECT_EQ(util::Hex(f.port->writes[0]), "c0c0");
  EXPECT_EQ(util::Hex(f.port->writes[1]), "c001dbdcdbdd02c0");
}

}  // namespace

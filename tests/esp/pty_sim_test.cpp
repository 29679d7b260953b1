// The loader over the real serial layer: the simulated gadget served on a pseudo-terminal and
// opened with esp::OpenSerial, as the program opens a USB serial port.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "esp/digest.h"
#include "platform/serial_line.h"
#include "sim/pty_server.h"
#include "sim_loader.h"

namespace simesp {
namespace {

using sim::Mode;

class SimPty : public testing::Test {
 protected:
  void SetUp() override {
    auto s = sim::PtyServer::Start(gadget_.board());
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto port = esp::OpenSerial(server_->Path(), 115200);
    ASSERT_TRUE(port) << port.error().Message();
    loader_ = std::make_unique<esp::Loader>(std::move(*port), nullptr);
    // A pty has no modem lines: the chip waits in its bootloader already.
    ASSERT_TRUE(loader_->Connect({}, 2));
  }

  sim::Gadget gadget_{Fast(Mode::Bootloader)};
  std::unique_ptr<sim::PtyServer> server_;
  std::unique_ptr<esp::Loader> loader_;
};

TEST_F(SimPty, ConnectUploadRaiseTheRateWriteAndReadBack) {
  esp::Loader& l = *loader_;
  ASSERT_TRUE(l.RunStub());
  auto id = l.FlashSize();
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->Size, kFlash8M);
  ASSERT_TRUE(l.AttachFlash(id->Size));
  ASSERT_TRUE(l.ChangeBaud(460800));
  EXPECT_EQ(l.port().BaudRate(), 460800);

  Bytes image = FirmwareLike(256 * 1024, 12);
  int64_t last = 0;
  auto st = l.WriteFlash({{0x10000, image}}, [&](int64_t done, int64_t) { last = done; });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(last, 256 * 1024);
  auto back = l.ReadFlash(0x10000, 256 * 1024);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(*back == image);
  EXPECT_TRUE(gadget_.ReadFlash(0x10000, 256 * 1024) == image);
}

TEST_F(SimPty, CloseFromAnotherThreadEndsAPendingRead) {
  esp::Loader& l = *loader_;
  ASSERT_TRUE(l.RunStub());
  ASSERT_TRUE(l.AttachFlash(kFlash8M));

  // After the first packet the stub goes quiet, leaving the read waiting for the next one.
  std::promise<void> first;
  bool signalled = false;
  std::jthread closer([&, f = first.get_future()]() mutable {
    f.wait();
    std::this_thread::sleep_for(milliseconds(50));
    (void)l.Close();  // teardown
  });
  auto got = l.ReadFlash(0, 1u << 20, [&](int64_t, int64_t) {
    if (signalled) return;
    signalled = true;
    gadget_.Faults().Silence(true);
    first.set_value();
  });
  if (!signalled) first.set_value();
  ASSERT_FALSE(got);
  // From the pending read ("read flash at 0x...: ...") or from an acknowledgement being sent.
  EXPECT_TRUE(got.error().Is(platform::ErrPortClosed)) << got.error().Message();
}

}  // namespace
}  // namespace simesp

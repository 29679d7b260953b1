// Modem lines through the reset circuits, with the product's reset sequences.
#include <gtest/gtest.h>

#include <thread>

#include "esp/reset.h"
#include "rig.h"

namespace simtest {
namespace {

using sim::Link;
using sim::Mode;
using sim::ModemLine;

// One recorded modem-line change; defaulted equality lets whole sequences be compared with
// EXPECT_EQ.
struct Call {
  ModemLine line;
  bool level;
  bool operator==(const Call&) const = default;
};

// The line and level of each logged change, in the gadget's order.
std::vector<Call> calls(const sim::Gadget& g) {
  std::vector<Call> out;
  for (const auto& e : g.ModemLog()) out.push_back({e.Line, e.Level});
  return out;
}

constexpr auto RTS = ModemLine::RTS;
constexpr auto DTR = ModemLine::DTR;

TEST(Modem, ClassicResetBootsTheBridgeBoardIntoTheBootloaderAndHardResetOut) {
  Rig r(Fast(Mode::Firmware));
  esp::ClassicReset(milliseconds(50))(*r.port);
  ASSERT_TRUE(r.gadget.WaitForMode(Mode::Bootloader, kPatience));
  EXPECT_EQ(r.gadget.ResetCount(), 1);
  // The exact order of line changes the classic sequence made, as the gadget logged them.
  EXPECT_EQ(calls(r.gadget), (std::vector<Call>{{DTR, false}, {RTS, true}, {DTR, false}, {DTR, true}, {RTS, false},
                                                 {DTR, true}, {DTR, false}}));
  // A sync reply shows the chip is really in the bootloader.
  r.client.SendCommand(0x08, SyncData());
  EXPECT_TRUE(r.client.Next());

  // Emptied so the next comparison covers only the hard reset.
  r.gadget.ClearModemLog();
  esp::HardReset(*r.port, false);
  ASSERT_TRUE(r.gadget.WaitForMode(Mode::Firmware, kPatience));
  EXPECT_EQ(r.gadget.ResetCount(), 2);
  EXPECT_EQ(calls(r.gadget), (std::vector<Call>{{RTS, true}, {DTR, false}, {RTS, false}, {DTR, false}}));
  // Drops the ROM's remaining sync replies so the fresh client sees only what comes after the
  // reset.
  ASSERT_TRUE(r.port->ResetInputBuffer());  // the rest of the ROM's sync replies
  Client fresh(*r.port);
  fresh.SendCommand(0x08, SyncData());
  // Running firmware does not answer a sync within 100 ms.
  EXPECT_FALSE(fresh.Next(milliseconds(100)));
}

TEST(Modem, UsbJtagResetBootsTheUsbLinkIntoTheBootloaderAndHardResetOut) {
  sim::Config cfg = Fast(Mode::Firmware);
  cfg.link = Link::UsbJtag;
  Rig r(cfg);
  esp::USBJTAGReset(milliseconds(5))(*r.port);
  ASSERT_TRUE(r.gadget.WaitForMode(Mode::Bootloader, kPatience));
  EXPECT_EQ(r.gadget.ResetCount(), 1);
  // USB carries the bytes whatever line rate the host sets.
  ASSERT_TRUE(r.port->SetBaudRate(9600));
  // The read works at 9600 because the USB link ignores the line rate.
  EXPECT_TRUE(r.client.Command(0x0A, Words({0x40001000})));
  esp::HardReset(*r.port, true);
  ASSERT_TRUE(r.gadget.WaitForMode(Mode::Firmware, kPatience));
  EXPECT_EQ(r.gadget.ResetCount(), 2);
}

TEST(Modem, TheClassicSequenceOnTheUsbLinkDoesNotReachTheBootloader) {
  sim::Config cfg = Fast(Mode::Firmware);
  cfg.link = Link::UsbJtag;
  Rig r(cfg);
  esp::ClassicReset(milliseconds(5))(*r.port);
  ASSERT_TRUE(r.gadget.WaitForMode(Mode::Firmware, kPatience));
  // The sequence still resets the chip once, but it comes back in firmware.
  EXPECT_EQ(r.gadget.ResetCount(), 1);
}

TEST(Modem, OpeningReadingAndClosingMakesNoPulse) {
  Rig r(Fast(Mode::Bootloader));
  ASSERT_TRUE(r.port->SetReadTimeout(milliseconds(10)));
  unsigned char buf[64];
  ASSERT_TRUE(r.port->Read(buf));
  ASSERT_TRUE(r.port->Close());
  // Opening, reading and closing changed no line and caused no reset.
  EXPECT_TRUE(calls(r.gadget).empty());
  EXPECT_EQ(r.gadget.ResetCount(), 0);
  EXPECT_EQ(r.gadget.CurrentMode(), Mode::Bootloader);
}

TEST(Modem, ClosingFromAnotherThreadFailsAPendingRead) {
  // A silent chip sends nothing, so the read can end only by the close.
  Rig r(Fast(Mode::Silent));
  ASSERT_TRUE(r.port->SetReadTimeout(std::chrono::seconds(30)));
  std::thread closer([&] {
    // The sleep gives Read time to start waiting before Close runs.
    std::this_thread::sleep_for(milliseconds(20));
    (void)r.port->Close();  // teardown
  });
  unsigned char buf[16];
  auto n = r.port->Read(buf);
  closer.join();
  EXPECT_FALSE(n);
  // Writing after the close fails as well.
  EXPECT_FALSE(r.port->Write(Bytes{1}));
}

TEST(Modem, SetDtrIsRememberedAndBaudRateIsTheLastSet) {
  Rig r(Fast(Mode::Firmware));
  EXPECT_FALSE(r.port->DTR());
  EXPECT_EQ(r.port->BaudRate(), 115200);
  ASSERT_TRUE(r.port->SetDTR(true));
  EXPECT_TRUE(r.port->DTR());
  EXPECT_FALSE(r.port->SetBaudRate(0));
  // The rejected rate of 0 leaves the earlier rate in place.
  EXPECT_EQ(r.port->BaudRate(), 115200);
  ASSERT_TRUE(r.port->SetBaudRate(460800));
  EXPECT_EQ(r.port->BaudRate(), 460800);
}

}  // namespace
}  // namespace simtest

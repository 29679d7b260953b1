/*
 * Tests the port helpers in device. parseUSBID parses hex IDs; candidatesFrom filters and sorts
 * enumerated ports by PortRule; espressif picks boards; isUSBJTAGIn classifies a path. Runner's
 * Ports and portPresent are driven through an injected Lister. Local helpers build USB
 * SerialPortInfo entries, collect paths for comparison, and make Listers that return a fixed list
 * or an enumeration error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/runner/json.h"
#include "device/runner/runner.h"
#include "device/session/ports.h"
#include "util/json.h"

namespace device {
namespace {

using platform::SerialPortInfo;

// Builds a USB port with its IDs as text; non-USB ports are written inline with only a Path, so
// USB stays false.
SerialPortInfo usb(std::string path, std::string vid, std::string pid, std::string product = "",
                   std::string serial = "") {
  return SerialPortInfo{.Path = std::move(path), .USB = true, .VID = std::move(vid), .PID = std::move(pid),
                        .SerialNumber = std::move(serial), .Product = std::move(product)};
}

std::vector<std::string> paths(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.Device);
  return out;
}

std::vector<std::string> paths(const std::vector<PortEntry>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.Path);
  return out;
}

Lister fixed(std::vector<Candidate> cs) {
  // Captures the list by copy, so every call returns the same candidates.
  return [cs] { return util::Result<std::vector<Candidate>>(cs); };
}

Lister failing() {
  return [] { return util::Result<std::vector<Candidate>>(util::Fail(util::Errorf("enumeration broke"))); };
}

// IDs are bare hex in either case; a 0x prefix, a sign, an empty string or non-hex text gives 0,
// and values above 0xFFFF, however long, clamp to 0xFFFF.
TEST(ParseUSBID, Table) {
  struct Case {
    std::string text;
    int want;
  } cases[] = {
      {"303a", 0x303A}, {"303A", 0x303A}, {"1001", 0x1001}, {"0", 0},         {"", 0},
      {"xyz", 0},       {"0x303a", 0},    {"-1", 0},        {"ffff", 0xFFFF}, {"10000", 0xFFFF},
      {"ffffffffffffffffffff", 0xFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUSBID(c.text), c.want) << c.text;
}

// Only call-out (cu.) USB ports survive: the tty. twin and the non-USB Bluetooth port are dropped.
TEST(Candidates, CallOutRuleKeepsUSBCallOutPorts) {
  auto got = candidatesFrom(
      {
          usb("/dev/tty.usbmodem1101", "303a", "1001", "USB JTAG/serial debug unit"),
          usb("/dev/cu.usbmodem1101", "303a", "1001", "USB JTAG/serial debug unit"),
          {.Path = "/dev/cu.Bluetooth-Incoming-Port"},
          usb("/dev/cu.usbserial-0001", "10c4", "ea60", "CP2102 USB to UART Bridge Controller", "0001"),
      },
      PortRule::CallOut);
  EXPECT_EQ(paths(got), (std::vector<std::string>{"/dev/cu.usbmodem1101", "/dev/cu.usbserial-0001"}));
}

TEST(Candidates, USBRuleKeepsEveryUSBPort) {
  auto got = candidatesFrom(
      {
          usb("/dev/ttyUSB0", "10c4", "ea60"),
          {.Path = "/dev/ttyS0"},
          usb("/dev/ttyACM0", "303a", "1001"),
      },
      PortRule::USB);
  // The result is sorted by path, ttyACM0 before ttyUSB0 although listed the other way, and the
  // non-USB ttyS0 is dropped.
  EXPECT_EQ(paths(got), (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB0"}));
}

TEST(Candidates, FieldsFromTheEnumeration) {
  auto got = candidatesFrom(
      {
          usb("/dev/cu.a", "303a", "1001", "", "AB:CD"),
          usb("/dev/cu.b", "", "", "Some Bridge"),
      },
      PortRule::CallOut);
  ASSERT_EQ(got.size(), 2u);
  // An empty product makes the path the description. 12346 and 4097 are 0x303A and 0x1001.
  EXPECT_EQ(got[0].Description, "/dev/cu.a");
  EXPECT_EQ(got[0].VID, 12346);
  EXPECT_EQ(got[0].PID, 4097);
  EXPECT_EQ(got[0].SerialNumber, "AB:CD");
  // With a serial, the tracking key is the lower-cased serial. Without one it falls back to the
  // vendor and product IDs, here both 0.
  EXPECT_EQ(got[0].TrackingKey(), "serial:ab:cd");
  EXPECT_EQ(got[1].Description, "Some Bridge");
  EXPECT_EQ(got[1].VID, 0);
  EXPECT_EQ(got[1].TrackingKey(), "vidpid:0:0");
  EXPECT_TRUE(candidatesFrom({}, PortRule::CallOut).empty());
}

TEST(Espressif, KeepsEspressifVendorOrNameInOrder) {
  std::vector<Candidate> in{
      {.Device = "/dev/cu.c", .Description = "CP2102", .VID = 0x10C4, .PID = 0xEA60},
      {.Device = "/dev/cu.b", .Description = "Board by ESPRESSIF Systems", .VID = 0x10C4, .PID = 0xEA60},
      {.Device = "/dev/cu.a", .Description = "USB JTAG", .VID = 0x303A, .PID = 0x1001},
  };
  // A board is kept for VID 0x303A or for "Espressif" in its description in any case, and input
  // order is kept.
  EXPECT_EQ(paths(espressif(in)), (std::vector<std::string>{"/dev/cu.b", "/dev/cu.a"}));
  EXPECT_TRUE(espressif({in[0]}).empty());
}

// True for a listed 303A:1001 path, matched case-insensitively, and false for other listed ports.
// An unlisted path or a failed listing also gives true.
TEST(IsUSBJTAG, Table) {
  util::Result<std::vector<Candidate>> listed(std::vector<Candidate>{
      {.Device = "/dev/cu.usbmodem1101", .VID = 0x303A, .PID = 0x1001},
      {.Device = "/dev/cu.usbmodem2201", .VID = 0x303A, .PID = 0x1002},
      {.Device = "/dev/cu.usbserial-1", .VID = 0x10C4, .PID = 0xEA60},
  });
  util::Result<std::vector<Candidate>> broken = util::Fail(util::Errorf("enumeration broke"));
  struct Case {
    const util::Result<std::vector<Candidate>>* listing;
    std::string path;
    bool want;
  } cases[] = {
      {&listed, "/dev/cu.usbmodem1101", true},
      {&listed, "/dev/CU.USBMODEM1101", true},
      {&listed, "/dev/cu.usbmodem2201", false},
      {&listed, "/dev/cu.usbserial-1", false},
      {&listed, "/dev/cu.unlisted", true},
      {&broken, "/dev/cu.usbserial-1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isUSBJTAGIn(*c.listing, c.path), c.want) << c.path;
}

// Ports drops entries without IDs and puts recommended Espressif ports first, each group by path.
// The label falls back to the path when the description is empty. The JSON keys keep the order
// shown.
TEST(RunnerPorts, FilterBuildAndSort) {
  Runner r{.List = fixed({
               {.Device = "/dev/cu.a-bridge", .Description = "CP2102", .VID = 0x10C4, .PID = 0xEA60, .SerialNumber = "7"},
               {.Device = "/dev/cu.noids", .Description = "/dev/cu.noids"},
               {.Device = "/dev/cu.z-esp", .Description = "USB JTAG", .VID = 0x303A, .PID = 0x1001},
               {.Device = "/dev/cu.m-esp", .Description = "", .VID = 0x303A, .PID = 0x1001},
           })};
  auto got = r.Ports(util::Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(paths(*got), (std::vector<std::string>{"/dev/cu.m-esp", "/dev/cu.z-esp", "/dev/cu.a-bridge"}));
  EXPECT_EQ(util::Dump(nlohmann::ordered_json((*got)[0])),
            R"({"path":"/dev/cu.m-esp","vid":12346,"pid":4097,"serial":"","label":"/dev/cu.m-esp","recommended":true})");
  EXPECT_EQ(util::Dump(nlohmann::ordered_json((*got)[2])),
            R"({"path":"/dev/cu.a-bridge","vid":4292,"pid":60000,"serial":"7","label":"CP2102","recommended":false})");
}

// A list whose only port has no IDs gives success with no ports; a failed listing is wrapped with
// "listing serial ports failed:".
TEST(RunnerPorts, EmptyListAndFailure) {
  auto none = Runner{.List = fixed({{.Device = "/dev/cu.noids"}})}.Ports(util::Context::Background());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto bad = Runner{.List = failing()}.Ports(util::Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "listing serial ports failed: enumeration broke");
}

// Any listed path counts, even one without IDs, matched case-insensitively. An empty path is never
// present, and a failed listing counts every other path as present.
TEST(RunnerPortPresent, Table) {
  Runner listed{.List = fixed({
                    {.Device = "/dev/cu.usbmodem1101", .VID = 0x303A, .PID = 0x1001},
                    {.Device = "/dev/cu.noids"},
                })};
  Runner broken{.List = failing()};
  struct Case {
    const Runner* r;
    std::string path;
    bool want;
  } cases[] = {
      {&listed, "/dev/cu.usbmodem1101", true}, {&listed, "/dev/cu.USBMODEM1101", true},
      {&listed, "/dev/cu.noids", true},        {&listed, "/dev/cu.gone", false},
      {&listed, "", false},                    {&broken, "/dev/cu.anything", true},
      {&broken, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r->portPresent(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace device

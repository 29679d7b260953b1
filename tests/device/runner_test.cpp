/*
 * Tests several runner helpers. Flash checks the port against the listed candidates before it ever
 * connects. The progress wrapper emits only changed percentages, and the chip-name and flash-size
 * rules are checked case by case. closeOnDone watches a context and closes a device when the
 * context ends, unless its stop function runs first. The last test covers how Request and Event
 * records encode to JSON. FakeDevice returns fixed empty results and counts the closes that reach
 * it, so the closeOnDone tests can tell whether the watcher or the test closed it, and how often.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device/runner/chip.h"
#include "device/runner/disk.h"
#include "device/runner/json.h"
#include "device/runner/progress.h"
#include "device/runner/runner.h"
#include "device/runner/watcher.h"
#include "firmware/sha256.h"
#include "image_builder.h"
#include "opened_image.h"
#include "refuse_threads.h"
#include "util/coded_error.h"
#include "util/guard.h"
#include "util/json.h"

namespace device {
namespace {

// A device whose only working operation is Close; the port is closed at most once.
class FakeDevice : public Device {
 public:
  util::Result<std::string> Chip() override { return "ESP32-C3"; }
  util::Status Close() override {
    // exchange(true) returns the previous flag, so only the first Close counts and fulfils the
    // promise. A second set_value would throw std::future_error.
    if (closed_.exchange(true)) return {};
    portCloses.fetch_add(1);
    closedSignal.set_value();
    return {};
  }
  util::Result<std::string> MAC() override { return ""; }
  util::Result<std::string> MD5(uint32_t, uint32_t) override { return ""; }
  util::Result<int64_t> Prepare(int) override { return int64_t{0}; }
  util::Result<esp::Bytes> Read(uint32_t, uint32_t, esp::Progress) override { return esp::Bytes{}; }
  util::Status Reset() override { return {}; }
  util::Result<esp::SecurityFlags> Security() override { return esp::SecurityFlags{}; }
  util::Status Write(const std::vector<esp::Segment>&, esp::Progress) override { return {}; }

  std::atomic<int> portCloses{0};
  // closedSignal lets a test block until the watcher thread has closed the device.
  std::promise<void> closedSignal;

 private:
  std::atomic<bool> closed_{false};
};

TEST(RunnerFlash, PortCheck) {
  Runner r{.List = [] {
    return util::Result<std::vector<Candidate>>(std::vector<Candidate>{{.Device = "/dev/cu.usbmodem1101"}});
  }};
  int connects = 0;
  r.Connect = [&](const std::string&, ConnectMode, int, const LogFn&) -> util::Result<std::unique_ptr<Device>> {
    ++connects;
    return util::Fail(util::Errorf("unexpected connect"));
  };
  // An empty port and a port missing from List both fail with NoDevice. No event is sent and
  // Connect is never called.
  for (std::string port : {"", "/dev/cu.gone"}) {
    std::vector<Event> events;
    auto st = r.Flash(util::Context::Background(), Request{.Port = port}, [&](const Event& e) { events.push_back(e); });
    ASSERT_FALSE(st) << port;
    const auto* coded = st.error().As<util::CodedError>();
    ASSERT_NE(coded, nullptr) << port;
    EXPECT_EQ(coded->Code, util::Code::NoDevice);
    std::string want = "No device on " + port + ". Plug in the Ovelio, refresh the list and choose it again.";
    EXPECT_EQ(coded->Message, want);
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_TRUE(events.empty());
  }
  EXPECT_EQ(connects, 0);

  // A port listed in another letter case passes the check; the job connects to it as written.
  testimage::TempDir dir;
  // The request gets a real image file and its SHA-256, so the job gets past its earlier checks
  // and reaches Connect.
  auto image = testimage::Image{.segments = {16}}.Build();
  testimage::writeFile(dir / "fw.bin", image);
  std::string connectedTo;
  r.Connect = [&](const std::string& path, ConnectMode, int, const LogFn&) -> util::Result<std::unique_ptr<Device>> {
    connectedTo = path;
    return util::Fail(util::Errorf("no chip"));
  };
  // The port differs from the listed one only in letter case. It passes the port check, and
  // Connect receives the string exactly as the request wrote it.
  Request req{.Port = "/dev/CU.usbmodem1101",
              .Image = (dir / "fw.bin").string(),
              .ImageFile = devicetest::OpenedImage((dir / "fw.bin").string()),
              .SHA256 = firmware::Sha256Hex(image)};
  auto st = r.Flash(util::Context::Background(), req, [](const Event&) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(connectedTo, "/dev/CU.usbmodem1101");
  ASSERT_NE(st.error().As<util::CodedError>(), nullptr);
  // A failing Connect comes back coded as Code::Connect.
  EXPECT_EQ(st.error().As<util::CodedError>()->Code, util::Code::Connect);
}

TEST(Percent, EmitsChangesOnly) {
  std::vector<int> got;
  auto progress = percent([&](const Event& e) {
    EXPECT_EQ(e.Type, EventType::Progress);
    got.push_back(e.Percent);
  });
  // Trace: (0,0) gives 0 and is emitted; (0,100) is 0 again and is dropped; (1,100) gives 1; the
  // repeated (1,100) is dropped; (150,100) is capped at 100. The result is {0, 1, 100}.
  for (auto [done, total] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {0, 100}, {1, 100}, {1, 100}, {150, 100}}) {
    progress(done, total);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 100}));
}

TEST(Chip, IsESP32C3) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"ESP32-C3", true}, {"esp32c3", true},  {"Esp32-c-3", true},           {"ESP32-S3", false},
      {"ESP32", false},   {"", false},        {"ESP32-C3 (QFN32)", false},   {"ESP32-C3X", false},
  };
  // The match ignores letter case and hyphens, but any extra text, such as a package suffix or a
  // trailing letter, is rejected.
  for (const auto& c : cases) EXPECT_EQ(isESP32C3(c.name), c.want) << c.name;
}

TEST(Chip, AcceptedFlashSizes) {
  // Only exactly 8, 16 or 32 MiB pass. 0, 4 MiB, 64 MiB and 8 MiB plus one byte are all rejected.
  for (int64_t mib : {8, 16, 32}) EXPECT_TRUE(acceptedFlashSize(mib << 20)) << mib;
  for (int64_t size : {int64_t{0}, int64_t{4} << 20, int64_t{64} << 20, (int64_t{8} << 20) + 1}) {
    EXPECT_FALSE(acceptedFlashSize(size)) << size;
  }
}

TEST(DiskFree, TempFolderAndMissingPath) {
  auto free = diskFree(std::filesystem::temp_directory_path().string());
  ASSERT_TRUE(free) << free.error().Message();
  EXPECT_GT(*free, 0u);
  // A path that does not exist is an error rather than zero free space.
  EXPECT_FALSE(diskFree("/nonexistent-ovelio-folder/x"));
}

// The 1 ms deadline passes, so the watcher closes the device. Calling stop afterwards must not
// close it a second time.
TEST(CloseOnDone, DeadlineClosesTheDevice) {
  FakeDevice dev;
  auto closed = dev.closedSignal.get_future();
  auto stop = closeOnDone(util::Context::Background().WithTimeout(std::chrono::milliseconds(1)), dev);
  ASSERT_TRUE(stop) << stop.error().Message();
  closed.wait();
  (*stop)();
  EXPECT_EQ(dev.portCloses.load(), 1);
}

// Calling stop before the cancel detaches the watcher, so the later cancel closes nothing.
TEST(CloseOnDone, StopFirstLeavesTheDeviceAlone) {
  FakeDevice dev;
  auto ctx = util::Context::Background().WithCancel();
  auto stop = closeOnDone(ctx, dev);
  ASSERT_TRUE(stop) << stop.error().Message();
  (*stop)();
  ctx.Cancel();
  EXPECT_EQ(dev.portCloses.load(), 0);
}

// Runs 200 rounds of the race between the watcher's close (triggered by the cancel) and the test's
// own Close. FakeDevice's flag must leave exactly one close on the port.
TEST(CloseOnDone, WatcherAndJobClosingTogetherCloseOnce) {
  for (int round = 0; round < 200; ++round) {
    FakeDevice dev;
    auto ctx = util::Context::Background().WithCancel();
    auto stop = closeOnDone(ctx, dev);
    ASSERT_TRUE(stop) << stop.error().Message();
    std::thread canceller([&] { ctx.Cancel(); });
    (void)dev.Close();  // teardown
    canceller.join();
    (*stop)();
    ASSERT_EQ(dev.portCloses.load(), 1) << "round " << round;
  }
}

TEST(CloseOnDone, ARefusedWatcherIsAnError) {
  FakeDevice dev;
  auto ctx = util::Context::Background().WithCancel();
  {
    // While the Refusal is in scope the watcher cannot start, so closeOnDone returns an ErrFault
    // error. The later cancel then closes nothing.
    testthreads::Refusal refusal;
    auto stop = closeOnDone(ctx, dev);
    ASSERT_FALSE(stop);
    EXPECT_TRUE(stop.error().Is(util::ErrFault)) << stop.error().Message();
  }
  ctx.Cancel();
  EXPECT_EQ(dev.portCloses.load(), 0);
}

TEST(RecordsJSON, OmitEmptyMembers) {
  // A default-built record still keeps its command or type member, even though the value is empty.
  EXPECT_EQ(util::Dump(nlohmann::ordered_json(Request{})), R"({"command":""})");
  EXPECT_EQ(util::Dump(nlohmann::ordered_json(Event{})), R"({"type":""})");
  Request r{.Kind = JobKind::Backup, .Port = "/dev/cu.x", .Image = "/f.bin", .SHA256 = "AB", .Size = 5, .Baud = 460800,
            .BackupDir = "/b", .FirmwareDir = "/w", .FullBackup = true};
  // ordered_json keeps members in the order in which the record writes them.
  EXPECT_EQ(util::Dump(nlohmann::ordered_json(r)),
            R"({"command":"backup","port":"/dev/cu.x","image":"/f.bin","sha256":"AB","size":5,"baud":460800,)"
            R"("backupDir":"/b","firmwareDir":"/w","fullBackup":true})");
  Event e{.Type = device::EventType::Complete, .Stage = Stage::Writing, .Percent = 7, .Message = "m", .Code = "c", .Chip = "ESP32-C3",
          .MAC = "aa", .Flash = "8MB", .Port = "p", .Session = "/s", .File = "/f", .CardID = "keys",
          .Status = "unknown", .Overwrite = true, .Restarted = true};
  EXPECT_EQ(util::Dump(nlohmann::ordered_json(e)),
            R"({"type":"complete","stage":"writing","percent":7,"message":"m","code":"c","chip":"ESP32-C3","mac":"aa",)"
            R"("flash":"8MB","port":"p","session":"/s","file":"/f","cardid":"keys","status":"unknown",)"
            R"("overwrite":true,"restarted":true})");
}

}  // namespace
}  // namespace device

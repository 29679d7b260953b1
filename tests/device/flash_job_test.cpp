// The flash job against the simulated gadget in this process, and its helpers on their own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "device/flash/cardid.h"
#include "device/flash/flash_job.h"
#include "device/flash/verify.h"
#include "device/runner/clip.h"
#include "device/runner/runner.h"
#include "device/session/serial_device.h"
#include "esp/digest.h"
#include "firmware/sha256.h"
#include "image_builder.h"
#include "opened_image.h"
#include "sim/gadget.h"
#include "util/coded_error.h"
#include "util/format.h"

namespace device {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;

// The only path the Bench's open hook accepts; any other path fails as a missing file, and so does
// this one while the Bench is unplugged.
constexpr const char* kPath = "/dev/cu.usbserial-0001";
// The MAC the gadget reports in the first test's Identified and Complete events; without its
// colons it names the cardid backup folder.
constexpr const char* kMAC = "58:cf:79:12:34:56";
// The identity area spans [kAreaStart, kAreaEnd), and 0x35A000 - 0x356000 = 0x4000 = kAreaSize. An
// image of kAreaStart bytes or fewer never reaches it.
constexpr size_t kAreaStart = 0x356000, kAreaEnd = 0x35A000, kAreaSize = 0x4000;

// A valid image of `len` bytes: a small bootloader, then `tail` filler (pseudo-random when
// `random`, else zeros).
Bytes makeImage(size_t len, bool random = false) {
  // The built bootloader comes first and filling starts at its end, so the image stays valid
  // whatever tail follows.
  Bytes b = testimage::Image{.segments = {64, 40}}.Build();
  size_t at = b.size();
  b.resize(len, 0);
  // A fixed seed gives an identical random tail on every run, so failures reproduce.
  uint32_t x = 0x2545F491;
  for (; random && at < len; ++at) {
    // One xorshift32 step; only the low byte of each state is stored. When random is false the
    // loop never runs, and the zeros from resize remain.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b[at] = static_cast<unsigned char>(x);
  }
  return b;
}

// An identity area holding the three key names among other bytes.
Bytes keysArea(unsigned char fill = 0x11) {
  // Every byte outside the three names is fill, so keysArea(0x22) holds the same names with
  // different contents and a different SHA-256 than the default.
  Bytes a(kAreaSize, fill);
  // Copies the characters without a terminator; each offset plus its name's length stays inside
  // the 0x4000 bytes.
  auto put = [&](size_t at, std::string_view s) { std::copy(s.begin(), s.end(), a.begin() + at); };
  put(0x900, "DeviceSecret");
  put(0x100, "ProductKey");
  put(0x2000, "DeviceKey");
  return a;
}

// Forwards to the real session and notes each operation; can stand in a different chip name
// or MAC.
class Recorder : public Device {
 public:
  // Shared by the Bench and every Recorder it hands out. The mutex guards calls only. prepareBaud
  // stays -1 until Prepare is called.
  struct Log {
    std::mutex mu;
    std::vector<std::string> calls;
    int prepareBaud = -1;
    void add(std::string c) {
      std::lock_guard lk(mu);
      calls.push_back(std::move(c));
    }
  };
  // Takes ownership of the real session but only references log, so the Log must outlive the
  // Recorder. An empty chip or mac leaves that answer untouched.
  Recorder(std::unique_ptr<Device> inner, Log& log, std::string chip, std::string mac)
      : inner_(std::move(inner)), log_(log), chip_(std::move(chip)), mac_(std::move(mac)) {}

  util::Result<std::string> Chip() override {
    log_.add("Chip");
    auto c = inner_->Chip();
    // Only a successful answer is replaced, so a failed chip query still reaches the job as a
    // failure.
    if (c && !chip_.empty()) return chip_;
    return c;
  }
  util::Status Close() override {
    log_.add("Close");
    return inner_->Close();
  }
  util::Result<std::string> MAC() override {
    log_.add("MAC");
    auto m = inner_->MAC();
    if (m && !mac_.empty()) return mac_;
    return m;
  }
  util::Result<std::string> MD5(uint32_t offset, uint32_t size) override {
    log_.add("MD5");
    return inner_->MD5(offset, size);
  }
  util::Result<int64_t> Prepare(int baud) override {
    log_.add("Prepare");
    // Keeps the last rate asked, so tests can check what the job chose for a given Request.Baud.
    log_.prepareBaud = baud;
    return inner_->Prepare(baud);
  }
  util::Result<esp::Bytes> Read(uint32_t offset, uint32_t size, esp::Progress p) override {
    log_.add("Read");
    return inner_->Read(offset, size, std::move(p));
  }
  util::Status Reset() override {
    log_.add("Reset");
    return inner_->Reset();
  }
  util::Result<esp::SecurityFlags> Security() override {
    log_.add("Security");
    return inner_->Security();
  }
  util::Status Write(const std::vector<esp::Segment>& s, esp::Progress p) override {
    log_.add("Write");
    return inner_->Write(s, std::move(p));
  }

 private:
  std::unique_ptr<Device> inner_;
  Log& log_;
  std::string chip_, mac_;
};

// One gadget behind one port path, the job's events, and the image files for it.
struct Bench {
  // Decides what the restart check's later port opens find; see the open hook below.
  enum class AfterReset { PortVanishes, StaysInBootloader };

  explicit Bench(sim::Config cfg = {}) : gadget(fastLine(std::move(cfg))) {
    // opens counts calls since flash() reset it to zero, so the first open of each job gets the
    // real port and every later one is a look by the restart check.
    options.open = [this](const std::string& path, int) -> util::Result<std::unique_ptr<esp::Port>> {
      if (path != kPath || unplugged) return util::Fail(util::Errorf("open {}: no such file or directory", path));
      if (++opens == 1) return gadget.OpenPort();
      // Later opens are the restart check's looks. A port that is gone while the gadget
      // restarts ends the look at once; a gadget stuck in the bootloader answers every look.
      if (afterReset == AfterReset::PortVanishes) {
        return util::Fail(util::Errorf("open {}: no such file or directory", path));
      }
      // Putting the gadget back into the bootloader before each look makes the job see a device
      // that never left download mode.
      gadget.EnterBootloader();
      return gadget.OpenPort();
    };
    options.usbJTAG = [](const std::string&) { return false; };
    // Millisecond timings keep the settle wait and the restart check's looks short in tests.
    options.settle = 1ms;
    options.reopenWindow = 20ms;
    options.reopenRetry = 5ms;
  }
  // Called in the member initializer, so the gadget is built with line timing already off.
  static sim::Config fastLine(sim::Config c) {
    c.lineTiming = false;
    return c;
  }

  Connector connector() {
    return [this](const std::string& path, device::ConnectMode mode, int attempts,
                  const LogFn& log) -> util::Result<std::unique_ptr<Device>> {
      // Records each attempt as "path mode attempts", e.g. "/dev/cu.usbserial-0001 default-reset
      // 4" in the first test. The entry is made even when connecting then fails.
      connects.push_back(fmt::format("{} {} {}", path, device::Name(mode), attempts));
      // TRY returns the session's failure unchanged, so no Recorder is made and record.calls stays
      // empty, which RefusesBeforeWriting allows for.
      auto dev = TRY(ConnectSerialWith(path, mode, attempts, log, options));
      return std::unique_ptr<Device>(std::make_unique<Recorder>(std::move(dev), record, chipName, mac));
    };
  }

  Request request(const Bytes& image, std::string backupDir = "") {
    // images numbers the files image1.bin, image2.bin, and so on, so several requests on one Bench
    // never overwrite an earlier file.
    auto path = dir / fmt::format("image{}.bin", ++images);
    testimage::writeFile(path, image);
    // SHA256 and Size describe the exact bytes written, so the request is consistent unless a test
    // changes a field afterwards.
    return Request{.Port = kPath,
                   .Image = path.string(),
                   .ImageFile = devicetest::OpenedImage(path.string()),
                   .SHA256 = firmware::Sha256Hex(image),
                   .Size = static_cast<int64_t>(image.size()),
                   .BackupDir = std::move(backupDir)};
  }

  util::Status flash(const Request& r, const util::Context& ctx = util::Context::Background()) {
    // events and opens are reset for each job, so a Bench can flash several times and checks see
    // only the last job. connects and record.calls keep accumulating across jobs.
    events.clear();
    opens = 0;
    // Each event is stored first, then handed to onEvent, which lets a test act on the gadget when
    // a given stage is announced.
    return flashImage(ctx, connector(), [this](const Event& e) {
      events.push_back(e);
      if (onEvent) onEvent(e);
    }, r);
  }

  // Keeps the stored events of one type, in their original order.
  std::vector<Event> ofType(device::EventType type) const {
    std::vector<Event> out;
    std::ranges::copy_if(events, std::back_inserter(out), [&](const Event& e) { return e.Type == type; });
    return out;
  }
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& e : ofType(device::EventType::Log)) out.push_back(e.Message);
    return out;
  }
  bool logged(const std::string& line) const { return std::ranges::count(logs(), line) > 0; }
  // The job's steps in order, without log lines, repeated progress collapsed.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      // Stage events are named by their stage and all others by their type, so stages and
      // "progress" sit in one list.
      std::string s(e.Type == device::EventType::Stage ? Name(e.Stage) : Name(e.Type));
      // Example: connecting, log, writing, progress, progress, verifying becomes connecting,
      // writing, progress, verifying.
      if (e.Type == device::EventType::Log || (s == "progress" && !out.empty() && out.back() == "progress")) continue;
      out.push_back(s);
    }
    return out;
  }
  // Compares only the first image.size() bytes of flash; bytes beyond the image are not checked.
  bool flashHolds(const Bytes& image) const { return gadget.ReadFlash(0, static_cast<uint32_t>(image.size())) == image; }
  // True if any byte of the whole flash was touched, so a refusal test can prove nothing was
  // written anywhere.
  bool wroteAnything() const { return gadget.FlashTouched(0, gadget.config().flashSize); }

  sim::Gadget gadget;
  SessionOptions options;
  AfterReset afterReset = AfterReset::PortVanishes;
  std::string chipName, mac;  // stand-ins for the chip's own answers when set
  Recorder::Log record;
  std::vector<std::string> connects;
  std::vector<Event> events;
  std::function<void(const Event&)> onEvent;
  testimage::TempDir dir;
  bool unplugged = false;
  // opens is counted per job; images counts requests over the Bench's whole life.
  int opens = 0, images = 0;
};

// Runs the cases of a table side by side: each has its own gadget, and most of a flash's time
// is the reset pulses' fixed waits.
template <class Case, size_t N, class Fn>
void eachConcurrently(const Case (&cases)[N], Fn fn) {
  // Each case runs on its own thread, and jthread joins in its destructor, so the function returns
  // only after every case has finished. The lambdas hold c and fn by reference, and both outlive
  // runs.
  std::vector<std::jthread> runs;
  for (const auto& c : cases) runs.emplace_back([&c, &fn] { fn(c); });
}

// A failure's code as its text and its message; "(none)" for an error without a code.
struct codedText {
  std::string Code;
  std::string Message;
};
codedText codedOf(const util::Status& st) {
  // A successful status has no error, so it maps to "(none)" as well.
  const auto* c = st ? nullptr : st.error().As<util::CodedError>();
  if (!c) return {"(none)", "(not a coded error)"};
  // Code and Message are copied into strings, so the result does not depend on the status staying
  // alive.
  return {std::string(util::Name(c->Code)), c->Message};
}

// --- a whole flash ---

TEST(FlashJob, WritesTheImageAndReportsEachStep) {
  Bench b;
  Bytes image = makeImage(160 * 1024, /*random=*/true);
  // The Runner lists a single candidate at kPath, so its flash goes through the Bench's connector
  // and Recorder.
  Runner runner{.Connect = b.connector(), .List = [] {
                  return util::Result<std::vector<Candidate>>(std::vector<Candidate>{{.Device = kPath}});
                }};
  Request r = b.request(image);
  auto st = runner.Flash(util::Context::Background(), r, [&](const Event& e) { b.events.push_back(e); });
  ASSERT_TRUE(st) << st.error().Message();

  // Exactly one connection, using the default reset mode and four attempts.
  EXPECT_EQ(b.connects, std::vector<std::string>{std::string(kPath) + " default-reset 4"});
  EXPECT_EQ(b.steps(), (std::vector<std::string>{"connecting", "identified", "writing", "progress", "verifying",
                                                 "progress", "resetting", "complete"}));
  auto id = b.ofType(device::EventType::Identified).at(0);
  EXPECT_EQ(id.Chip, "ESP32-C3");
  EXPECT_EQ(id.MAC, kMAC);
  EXPECT_EQ(id.Flash, "8MB");
  // There is no CardID event because the image ends at 160 * 1024 = 0x28000, far below kAreaStart,
  // so the identity area is never looked at.
  EXPECT_TRUE(b.ofType(device::EventType::CardID).empty());

  auto progress = b.ofType(device::EventType::Progress);
  ASSERT_GE(progress.size(), 3u);  // several compressed blocks, then the closing 100
  // Strict growth is checked only up to the second-to-last event, because the last two events both
  // carry 100.
  for (size_t i = 1; i < progress.size() - 1; ++i) EXPECT_LT(progress[i - 1].Percent, progress[i].Percent);
  EXPECT_EQ(progress[progress.size() - 2].Percent, 100);
  EXPECT_EQ(progress.back().Percent, 100);

  auto done = b.events.back();
  EXPECT_EQ(done.Type, device::EventType::Complete);
  EXPECT_EQ(done.MAC, kMAC);
  EXPECT_TRUE(done.Restarted);

  // The loader's and the session's own lines arrive as log events.
  EXPECT_TRUE(b.logged("Flash ID 1740c8, size 8MB"));
  EXPECT_TRUE(b.logged("Device restarted"));
  // The device calls for a good job, in order: identity and security checks first, then Prepare,
  // Write, MD5, Reset, and Close last.
  EXPECT_EQ(b.record.calls,
            (std::vector<std::string>{"Chip", "Security", "MAC", "Prepare", "Write", "MD5", "Reset", "Close"}));
  EXPECT_TRUE(b.flashHolds(image));
  EXPECT_EQ(b.gadget.CurrentMode(), sim::Mode::Firmware);
}

TEST(FlashJob, BaudRateAskedOfPrepare) {
  struct Case {
    int baud, asked;
  } cases[] = {{0, 460800}, {115200, 115200}, {921600, 921600}};
  eachConcurrently(cases, [](const auto& c) {
    Bench b;
    Request r = b.request(makeImage(4096));
    r.Baud = c.baud;
    ASSERT_TRUE(b.flash(r)) << c.baud;
    EXPECT_EQ(b.record.prepareBaud, c.asked) << c.baud;
  });
}

TEST(FlashJob, AcceptsTheLargerFlashSizes) {
  struct Case {
    uint32_t jedec;
    const char* name;
  } cases[] = {{0x1840C8, "16MB"}, {0x1940C8, "32MB"}};
  // Both larger sizes pass the size check, and the Identified event reports each by its size name.
  eachConcurrently(cases, [](const auto& c) {
    Bench b(sim::Config{.jedec = c.jedec});
    ASSERT_TRUE(b.flash(b.request(makeImage(4096)))) << c.name;
    EXPECT_EQ(b.ofType(device::EventType::Identified).at(0).Flash, c.name);
  });
}

TEST(FlashJob, ChipNameWithHyphenAndLowerCasePasses) {
  Bench b;
  // The job accepts this spelling, and the Identified event reports the chip's answer as given.
  b.chipName = "esp32-c3";
  ASSERT_TRUE(b.flash(b.request(makeImage(4096))));
  EXPECT_EQ(b.ofType(device::EventType::Identified).at(0).Chip, "esp32-c3");
}

// --- refusals before anything is written ---

TEST(FlashJob, RefusesBeforeWriting) {
  // Each case builds a gadget the job must refuse. The port case leaves the gadget alone and sets
  // unplugged, so the refusal comes from the open hook with code "connect".
  struct Case {
    const char* name;
    sim::Config cfg;
    std::function<void(Bench&)> setup;
    std::string code, message;
  } cases[] = {
      {"4 MB flash", {.jedec = 0x1640C8}, nullptr, "flash_size", "Flash size 4MB is smaller than the 8 MB Ovelio flash"},
      {"unknown capacity code", {.jedec = 0x3040C8}, nullptr, "flash_size",
       "Flash size unknown is smaller than the 8 MB Ovelio flash"},
      {"64 MB flash", {.jedec = 0x1A40C8}, nullptr, "flash_size",
       "Flash size 64MB is larger than the 32 MB this program supports"},
      {"ESP32-S3", {.chipId = 9}, nullptr, "wrong_chip", "Detected ESP32-S3; Ovelio uses ESP32-C3"},
      {"secure boot", {.identity = {.secureBoot = true}}, nullptr, "secure",
       "Secure Boot or Flash Encryption is enabled on this device"},
      {"flash encryption", {.identity = {.flashCryptCnt = 1}}, nullptr, "secure",
       "Secure Boot or Flash Encryption is enabled on this device"},
      {"port cannot be opened", {}, [](Bench& b) { b.unplugged = true; },
       "connect", std::string("open ") + kPath + ": no such file or directory"},
  };
  eachConcurrently(cases, [](const auto& c) {
    Bench b(c.cfg);
    if (c.setup) c.setup(b);
    auto st = b.flash(b.request(makeImage(4096)));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(codedOf(st).Code, c.code) << c.name;
    EXPECT_EQ(st.error().Message(), c.message) << c.name;
    // Whatever step refuses, there is no writing stage, no Complete event and no touched flash
    // byte.
    EXPECT_EQ(std::ranges::count(b.steps(), "writing"), 0) << c.name;
    EXPECT_TRUE(b.ofType(device::EventType::Complete).empty()) << c.name;
    EXPECT_FALSE(b.wroteAnything()) << c.name;
    // When the connection itself failed, no Recorder exists and calls is empty; otherwise the
    // session must be closed last.
    if (!b.record.calls.empty()) {
      EXPECT_EQ(b.record.calls.back(), "Close") << c.name;
    }
  });
}

TEST(FlashJob, SecurityReadFailure) {
  Bench b;
  b.gadget.Faults().Unsupported(0x0A);  // register reads
  auto st = b.flash(b.request(makeImage(4096)));
  ASSERT_FALSE(st);
  EXPECT_EQ(codedOf(st).Code, "secure");
  EXPECT_TRUE(st.error().Message().starts_with("Could not confirm the security settings: ")) << st.error().Message();
  // The job stops right after Security fails: MAC is never asked, and the port is still closed.
  EXPECT_EQ(b.record.calls, (std::vector<std::string>{"Chip", "Security", "Close"}));
}

TEST(FlashJob, ImageErrorReturnedUnchangedBeforeConnecting) {
  Bench b;
  Request r = b.request(makeImage(4096));
  // Replaces the digest computed from the image, so the check against the file fails before any
  // event is sent and before any connection is made.
  r.SHA256 = std::string(64, '0');
  auto st = b.flash(r);
  EXPECT_EQ(codedOf(st).Code, "checksum");
  EXPECT_EQ(st.error().Message(), "Firmware SHA-256 mismatch");
  EXPECT_TRUE(b.events.empty());
  EXPECT_TRUE(b.connects.empty());
}

TEST(FlashJob, LoaderLinesBecomeClippedLogEventsEmptyOnesIncluded) {
  Bench b;
  // A connector that logs three lines and then fails, to show how the job turns loader lines into
  // events.
  Connector talkative = [](const std::string&, ConnectMode, int,
                           const LogFn& log) -> util::Result<std::unique_ptr<Device>> {
    log("  \r\n");
    log("\tSyncing  ");
    log(std::string(2500, 'x'));
    return util::Fail(util::Errorf("failed to connect to the chip: timed out waiting for the chip"));
  };
  std::vector<Event> events;
  auto st = flashImage(util::Context::Background(), talkative, [&](const Event& e) { events.push_back(e); },
                       b.request(makeImage(4096)));
  EXPECT_EQ(codedOf(st).Code, "connect");
  EXPECT_EQ(st.error().Message(), "failed to connect to the chip: timed out waiting for the chip");
  // The Connecting stage comes first, then one log event per line. The line that trims to empty
  // still gives an event, and the 2500-character line is cut to 2000.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].Stage, Stage::Connecting);
  EXPECT_EQ(events[1].Type, device::EventType::Log);
  EXPECT_EQ(events[1].Message, "");
  EXPECT_EQ(events[2].Message, "Syncing");
  EXPECT_EQ(events[3].Message, std::string(2000, 'x'));
}

// --- the identity area ---

TEST(FlashJob, IdentityAreaBeforeTheWrite) {
  // Blank areas are all 0xFF; Keys areas hold the three names among fill bytes.
  enum Area { Blank, Keys };
  struct Case {
    const char* name;
    size_t length;
    Area area;
    bool imageCarriesArea;  // the image's bytes in the area equal the gadget's
    bool backupDir = true;
    bool readFails = false;
    // Whether the job is expected to read the area from the device.
    bool read;
    const char* status;  // nullptr: no cardid event
    // The expected Overwrite flag: false only in the case where the image carries the whole area
    // unchanged.
    bool overwrite = false;
    // Whether a backup file is expected under backups/cardid.
    bool copied = false;
  } cases[] = {
      {.name = "image ends where the area begins", .length = kAreaStart, .area = Keys, .imageCarriesArea = false,
       .read = false, .status = nullptr},
      {.name = "one byte into the area, and that byte equal", .length = kAreaStart + 1, .area = Keys,
       .imageCarriesArea = true, .read = true, .status = "keys", .overwrite = true, .copied = true},
      {.name = "area carried unchanged", .length = kAreaEnd + 0x1000, .area = Keys, .imageCarriesArea = true,
       .read = true, .status = "keys", .overwrite = false},
      {.name = "erased area", .length = kAreaEnd, .area = Blank, .imageCarriesArea = false, .read = true,
       .status = "blank_ff", .overwrite = true},
      {.name = "no backup folder", .length = kAreaEnd, .area = Keys, .imageCarriesArea = false, .backupDir = false,
       .read = false, .status = nullptr},
      {.name = "area read fails", .length = kAreaEnd, .area = Keys, .imageCarriesArea = false, .readFails = true,
       .read = true, .status = nullptr},
  };
  eachConcurrently(cases, [](const auto& c) {
    Bench b;
    Bytes area = c.area == Keys ? keysArea() : Bytes(kAreaSize, 0xFF);
    b.gadget.WriteFlash(kAreaStart, area);
    Bytes image = makeImage(c.length);
    if (c.imageCarriesArea) {
      // Copies as much of the area as the image covers: a length of kAreaStart + 1 gives n = 1,
      // and kAreaEnd + 0x1000 gives n = 0x4000.
      size_t n = std::min(c.length, kAreaEnd) - kAreaStart;
      std::copy_n(area.begin(), n, image.begin() + kAreaStart);
    }
    // Makes the gadget refuse one command. In this case the job then sends no CardID event and
    // logs one "Could not back up cardid: " line, yet the flash still succeeds.
    if (c.readFails) b.gadget.Faults().Unsupported(0xD2);
    // An empty BackupDir means no backup folder, and the job then skips reading the area.
    std::string backups = c.backupDir ? (b.dir / "backups").string() : "";

    auto st = b.flash(b.request(image, backups));
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    EXPECT_EQ(std::ranges::count(b.record.calls, "Read"), c.read ? 1 : 0) << c.name;
    auto cardid = b.ofType(device::EventType::CardID);
    if (c.status) {
      ASSERT_EQ(cardid.size(), 1u) << c.name;
      EXPECT_EQ(cardid[0].Status, c.status) << c.name;
      EXPECT_EQ(cardid[0].Overwrite, c.overwrite) << c.name;
      // Reported before the first byte is sent.
      auto at = std::ranges::find_if(b.events, [](const Event& e) { return e.Type == device::EventType::CardID; });
      EXPECT_TRUE(std::any_of(at, b.events.end(), [](const Event& e) { return e.Stage == device::Stage::Writing; })) << c.name;
    } else {
      EXPECT_TRUE(cardid.empty()) << c.name;
    }
    // Counts log lines that mention cardid: the "backed up" line when a copy is made, or the
    // failure line when the read fails.
    auto aboutCopy = std::ranges::count_if(b.logs(), [](const std::string& l) { return l.find("cardid") != l.npos; });
    auto failures = std::ranges::count_if(
        b.logs(), [](const std::string& l) { return l.starts_with("Could not back up cardid: "); });
    EXPECT_EQ(failures, c.readFails ? 1 : 0) << c.name;
    EXPECT_EQ(aboutCopy, c.copied || c.readFails ? 1 : 0) << c.name;
    // Only the partly carried keys case makes a copy. An erased area, an area carried unchanged or
    // a failed read leaves no folder.
    EXPECT_EQ(fs::exists(b.dir / "backups" / "cardid"), c.copied) << c.name;
    EXPECT_TRUE(b.flashHolds(image)) << c.name;  // the write goes ahead in every case
  });
}

TEST(FlashJob, KeysAreaIsCopiedOncePerContent) {
  Bench b;
  auto backups = b.dir / "backups";
  Bytes area = keysArea();
  Bytes image = makeImage(kAreaEnd);
  // The folder is the MAC without colons; the file name is the first 16 hex digits of the area's
  // SHA-256.
  auto folder = backups / "cardid" / "58cf79123456";
  auto file = folder / (firmware::Sha256Hex(area).substr(0, 16) + ".bin");
  std::string line = "cardid backed up to " + file.string();

  b.gadget.WriteFlash(kAreaStart, area);
  ASSERT_TRUE(b.flash(b.request(image, backups.string())));
  EXPECT_TRUE(b.logged(line));
  ASSERT_TRUE(fs::is_regular_file(file));
  {
    std::ifstream in(file, std::ios::binary);
    Bytes got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, area);
  }
  // stat gives the permission bits and the inode. They are used to check mode 0600 here and,
  // later, that the second job leaves the same file in place.
  struct stat first {};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0600u);  // it holds the gadget's keys
  // makeImage zero-fills up to kAreaEnd, so after the write the area no longer holds the keys. The
  // later jobs see them again only because they are rewritten first.
  ASSERT_TRUE(b.gadget.ReadFlash(kAreaStart, kAreaSize) != area);  // the image overwrote it

  // The same gadget with the same area again: the existing copy stays as it is.
  b.gadget.WriteFlash(kAreaStart, area);
  ASSERT_TRUE(b.flash(b.request(image, backups.string())));
  EXPECT_TRUE(b.logged(line));
  struct stat second {};
  ASSERT_EQ(::stat(file.c_str(), &second), 0);
  // The same inode means the file was not replaced by a new one, even though the line naming it is
  // logged again.
  EXPECT_EQ(second.st_ino, first.st_ino);

  // Other contents: a second copy beside it.
  Bytes other = keysArea(0x22);
  b.gadget.WriteFlash(kAreaStart, other);
  ASSERT_TRUE(b.flash(b.request(image, backups.string())));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  // Two files now sit side by side, one per distinct content, each named by its area's digest
  // prefix.
  EXPECT_EQ(names, (std::set<std::string>{file.filename().string(), firmware::Sha256Hex(other).substr(0, 16) + ".bin"}));
}

// --- after the write ---

TEST(FlashJob, FlashThatDoesNotMatch) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> setup;
    std::string messageStart;
    // Whether a Verifying stage is reported before the failure.
    bool verifyStage;
  } cases[] = {
      // The loader checks each region's digest itself, so a bad write fails inside the write.
      {"a block written wrong", [](Bench& b) { b.gadget.Faults().CorruptWrite(); },
       "Write failed: verify at 0x0 failed: flash MD5 ", false},
      {"flash changed after the write",
       [](Bench& b) {
         // Runs when the Verifying stage is announced, after the write has succeeded. The bytes at
         // 0x100 lie inside the image, so the digest at 0x0 no longer matches.
         b.onEvent = [&b](const Event& e) {
           if (e.Stage == device::Stage::Verifying) b.gadget.WriteFlash(0x100, Bytes{0x00, 0x00, 0x00, 0x00});
         };
       },
       "verify at 0x0 failed: the flash does not match", true},
      {"digest cannot be read",
       [](Bench& b) {
         b.onEvent = [&b](const Event& e) {
           // From the Verifying stage on, the gadget refuses one command. The job's error then
           // starts with "verify at 0x0: " and still carries code "write".
           if (e.Stage == device::Stage::Verifying) b.gadget.Faults().Unsupported(0x13);
         };
       },
       "verify at 0x0: ", true},
  };
  eachConcurrently(cases, [](const auto& c) {
    Bench b;
    c.setup(b);
    auto st = b.flash(b.request(makeImage(8192, true)));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(codedOf(st).Code, "write") << c.name;
    EXPECT_TRUE(st.error().Message().starts_with(c.messageStart)) << c.name << ": " << st.error().Message();
    EXPECT_EQ(std::ranges::count(b.steps(), "verifying"), c.verifyStage ? 1 : 0) << c.name;
    EXPECT_TRUE(b.ofType(device::EventType::Complete).empty()) << c.name;
    // Every failure here stops the job before the reset, and the port is still closed last.
    EXPECT_EQ(std::ranges::count(b.record.calls, "Reset"), 0) << c.name;
    EXPECT_EQ(b.record.calls.back(), "Close") << c.name;
  });
}

TEST(FlashJob, GadgetThatDoesNotRestartStillSucceeds) {
  Bench b;
  // Every restart-check look now finds the gadget in the bootloader.
  b.afterReset = Bench::AfterReset::StaysInBootloader;
  auto st = b.flash(b.request(makeImage(4096)));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(b.logged("Still in download mode; restarting with the watchdog"));
  EXPECT_TRUE(b.logged("The device did not restart by itself; unplug and replug USB"));
  // The job's log line is capitalised; the lower-case text of the underlying error must not appear
  // as a log line as it stands.
  EXPECT_FALSE(b.logged("the device did not restart by itself; unplug and replug USB"));  // the error's own text
  EXPECT_EQ(b.steps().back(), "complete");
  // The job still completes but reports that the gadget did not restart, while still giving the
  // gadget's MAC.
  EXPECT_FALSE(b.events.back().Restarted);
  EXPECT_EQ(b.events.back().MAC, kMAC);
}

TEST(FlashJob, DeadlineClosesThePortDuringTheWrite) {
  Bench b;
  // Cancelled from onEvent, so the deadline falls while the write's first command is still
  // unanswered.
  auto ctx = util::Context::Background().WithCancel();
  // The chip sits on the write's first command while the job's time runs out.
  b.gadget.Faults().DelayReply(0x10, 30s);
  b.onEvent = [&](const Event& e) {
    if (e.Stage == device::Stage::Writing) ctx.Cancel();
  };
  auto st = b.flash(b.request(makeImage(4096)), ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(codedOf(st).Code, "write");
  EXPECT_TRUE(st.error().Message().starts_with("Write failed: ")) << st.error().Message();
  // The failure must not read as a timeout; the cancelled job ends the write rather than reporting
  // the delayed reply's timeout.
  EXPECT_EQ(st.error().Message().find("timed out"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(b.ofType(device::EventType::Complete).empty());
}

// --- the helpers on their own ---

TEST(CardIDStatus, FirstMatchingRule) {
  Bytes keys = keysArea();
  Bytes twoKeys = keysArea();
  // Overwrites the 12 characters of "DeviceSecret" with the fill, leaving two of the three names.
  std::ranges::fill(twoKeys.begin() + 0x900, twoKeys.begin() + 0x900 + 12, 0x11);  // no "DeviceSecret"
  Bytes reordered(kAreaSize, 0);
  std::string s = "xxDeviceSecretyyDeviceKeyzzProductKey";
  // Places the names so the last one ends on the area's final byte, in an order unlike keysArea's.
  std::copy(s.begin(), s.end(), reordered.end() - static_cast<long>(s.size()));
  Bytes ffWithKeys = keysArea(0xFF);
  Bytes nearlyBlank(kAreaSize, 0xFF);
  // One byte differs from 0xFF, so the area is neither blank nor holds keys.
  nearlyBlank[kAreaSize - 1] = 0xFE;
  struct Case {
    const char* name;
    Bytes area;
    const char* status;
  } cases[] = {
      {"empty", {}, "bad_length"},
      {"one byte short", Bytes(kAreaSize - 1, 0xFF), "bad_length"},
      {"keys but one byte long", [&] { Bytes k = keys; k.push_back(0); return k; }(), "bad_length"},
      {"erased", Bytes(kAreaSize, 0xFF), "blank_ff"},
      {"zeros", Bytes(kAreaSize, 0x00), "blank_00"},
      {"keys", keys, "keys"},
      {"keys in another order, at the very end", reordered, "keys"},
      {"keys among erased bytes", ffWithKeys, "keys"},
      {"two of three keys", twoKeys, "unknown"},
      {"one byte programmed", nearlyBlank, "unknown"},
  };
  // The cases show the rules apply in order. Length comes first, so keys with one extra byte still
  // give bad_length. Then come all 0xFF, then all 0x00, then all three names anywhere. Anything
  // else is unknown.
  for (const auto& c : cases) EXPECT_EQ(cardIDStatus(c.area), c.status) << c.name;
}

// A device that only serves digests and reads.
class StoredDevice : public Device {
 public:
  // Everything except MD5 and Read answers a fixed value, so only digests and the area vary from
  // test to test.
  util::Result<std::string> Chip() override { return "ESP32-C3"; }
  util::Status Close() override { return {}; }
  util::Result<std::string> MAC() override { return kMAC; }
  // Notes each offset asked, then returns the stored digest for it, or fails with "no reply" when
  // none is stored.
  util::Result<std::string> MD5(uint32_t offset, uint32_t) override {
    md5Asked.push_back(offset);
    if (auto it = digests.find(offset); it != digests.end()) return it->second;
    return util::Fail(util::Errorf("no reply"));
  }
  util::Result<int64_t> Prepare(int) override { return int64_t{0x800000}; }
  // Returns area whatever offset and size are asked.
  util::Result<esp::Bytes> Read(uint32_t, uint32_t, esp::Progress) override { return area; }
  util::Status Reset() override { return {}; }
  util::Result<esp::SecurityFlags> Security() override { return esp::SecurityFlags{}; }
  util::Status Write(const std::vector<esp::Segment>&, esp::Progress) override { return {}; }

  std::map<uint32_t, std::string> digests;
  std::vector<uint32_t> md5Asked;
  Bytes area;
};

std::string upper(std::string s) {
  // Casting to unsigned char keeps toupper defined for every byte value.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(Verify, ComparesEachSegmentInOrder) {
  std::vector<esp::Segment> segments{{0x0, Bytes(100, 1)}, {0x10000, Bytes(300, 2)}, {0x3FA000, Bytes(50, 3)}};
  // The digest each segment's data gives, in lower-case hex.
  auto md5 = [&](size_t i) { return util::Hex(esp::md5(segments[i].Data)); };
  struct Case {
    const char* name;
    std::map<uint32_t, std::string> digests;
    std::string error;
    std::vector<uint32_t> asked;
  } cases[] = {
      {"all match, one in upper case", {{0x0, md5(0)}, {0x10000, upper(md5(1))}, {0x3FA000, md5(2)}}, "",
       {0x0, 0x10000, 0x3FA000}},
      {"second differs", {{0x0, md5(0)}, {0x10000, md5(2)}, {0x3FA000, md5(2)}},
       "verify at 0x10000 failed: the flash does not match", {0x0, 0x10000}},
      {"second cannot be read", {{0x0, md5(0)}}, "verify at 0x10000: no reply", {0x0, 0x10000}},
  };
  for (const auto& c : cases) {
    StoredDevice dev;
    dev.digests = c.digests;
    auto st = verify(dev, segments);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << c.name;
    // Failures from verify carry no code of their own; the flash job reports them under code
    // "write".
    if (!st) {
      EXPECT_EQ(st.error().As<util::CodedError>(), nullptr) << c.name;
    }
    // Verification stops at the first failing segment, so the failing cases never ask for
    // 0x3FA000. The upper-case digest passing shows the comparison ignores case.
    EXPECT_EQ(dev.md5Asked, c.asked) << c.name;
  }
}

TEST(BackupCardID, ProblemsAreOneLogLineEach) {
  testimage::TempDir dir;
  Bytes image(kAreaEnd, 0);
  auto notAFolder = dir / "file";
  // A plain file where the backup folder should go, so creating the folder fails.
  testimage::writeFile(notAFolder, Bytes{1});
  struct Case {
    const char* name;
    std::string mac;
    std::string backupDir;
    std::string logStart;
  } cases[] = {
      // The MAC names a folder; anything but 12 hexadecimal digits is refused.
      {"MAC with a path in it", "../../../../tmp/x", (dir / "b").string(),
       "Could not back up cardid: unexpected MAC address \"../../../../tmp/x\""},
      {"MAC in upper case", "58:CF:79:12:34:56", (dir / "b").string(), "Could not back up cardid: unexpected MAC"},
      {"MAC too short", "58:cf:79:12:34", (dir / "b").string(), "Could not back up cardid: unexpected MAC"},
      {"backup folder is a file", kMAC, notAFolder.string(), "Could not back up cardid: mkdir "},
  };
  for (const auto& c : cases) {
    StoredDevice dev;
    dev.area = keysArea();
    std::vector<Event> events;
    // The image is all zeros up to kAreaEnd, so it covers the whole area.
    backupCardID(dev, image, c.mac, c.backupDir, [&](const Event& e) { events.push_back(e); });
    // Each problem gives the CardID event followed by exactly one log line, and surfaces only as
    // that line.
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_EQ(events[0].Type, device::EventType::CardID) << c.name;
    EXPECT_EQ(events[1].Type, device::EventType::Log) << c.name;
    EXPECT_TRUE(events[1].Message.starts_with(c.logStart)) << c.name << ": " << events[1].Message;
  }
  // The MAC is checked before any folder is created, so the refused MACs leave no trace.
  EXPECT_FALSE(fs::exists(dir / "b"));  // nothing created for a refused MAC
}

TEST(Clip, TrimsThenCuts) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  Connecting...\r\n", "Connecting..."},
      {"a  b", "a  b"},
      {std::string(2000, 'y'), std::string(2000, 'y')},
      {"  " + std::string(2001, 'z') + "  ", std::string(2000, 'z')},
  };
  // Trimming comes before cutting: two spaces, 2001 z's and two spaces yield 2000 z's, where
  // cutting first would keep the two leading spaces. Inner whitespace is kept.
  for (const auto& c : cases) EXPECT_EQ(clip(c.line), c.want) << c.line.size();
}

}  // namespace
}  // namespace device

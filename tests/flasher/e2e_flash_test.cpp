// Flash jobs through the manager over a pseudo-terminal: the document a job builds, and the
// identity-area copy.
#include <gtest/gtest.h>

#include "e2e_rig.h"

namespace {

using e2e::Bytes;
using e2e::Rig;
namespace fs = std::filesystem;

TEST(E2EFlash, PlayImageBuildsTheDocument) {
  Rig r;
  Bytes image = e2e::playImage(300'000);
  auto trace = r.flash(r.flashJob(image));

  auto s = r.manager->Snapshot();
  EXPECT_EQ(s.Stage, device::Stage::Done) << s.Error;
  EXPECT_FALSE(s.Active);
  EXPECT_EQ(s.Kind, device::JobKind::Flash);
  EXPECT_EQ(s.Slug, "snake");
  EXPECT_EQ(s.Port, r.pty->Path());
  EXPECT_EQ(s.Percent, 100);
  EXPECT_EQ(s.Chip, "ESP32-C3");
  EXPECT_EQ(s.MAC, e2e::kMAC);
  EXPECT_EQ(s.Flash, "8MB");
  EXPECT_TRUE(s.Restarted);
  EXPECT_TRUE(!s.ErrorCode && s.Error.empty());
  EXPECT_TRUE(s.CardID.empty()) << "the image ends before the identity area";
  EXPECT_FALSE(s.EndedAt.IsZero());
  EXPECT_GE(s.EndedAt.Point(), s.StartedAt.Point());
  EXPECT_EQ(r.gadget.ReadFlash(0, image.size()), image);

  EXPECT_EQ(trace.stages(),
            (std::vector<std::string>{"checking", "connecting", "writing", "verifying", "resetting"}));
  EXPECT_EQ(trace.count(device::EventType::Identified), 1);
  EXPECT_EQ(trace.count(device::EventType::Complete), 1);
  EXPECT_EQ(trace.count(device::EventType::CardID), 0);

  // Every log line, in order, and nothing else.
  std::vector<std::string> logged;
  for (const auto& e : trace.events) {
    if (e.Type == device::EventType::Log) logged.push_back(e.Message);
  }
  EXPECT_FALSE(logged.empty());
  EXPECT_EQ(s.Logs, logged);

  // Identified before the write; the percent climbs through the write to 100, starts again
  // for the check and ends at 100.
  int lastWrite = -1, verifying = -1;
  bool identifiedBeforeWrite = false;
  for (const auto& d : trace.docs) {
    if (d.Stage == device::Stage::Writing) {
      identifiedBeforeWrite = identifiedBeforeWrite || (lastWrite < 0 && d.Chip == "ESP32-C3");
      EXPECT_GE(d.Percent, lastWrite);
      lastWrite = d.Percent;
    }
    if (d.Stage == device::Stage::Verifying && verifying < 0) verifying = d.Percent;
    if (d.Stage == device::Stage::Resetting) {
      EXPECT_EQ(d.Percent, 100);
    }
  }
  EXPECT_TRUE(identifiedBeforeWrite);
  EXPECT_EQ(lastWrite, 100);
  EXPECT_EQ(verifying, 0);
}

// The job writes the file it checked: here the name is given to another valid image, of the
// same size, between the manager's check and the job, and given back once the job has ended.
TEST(E2EFlash, WritesTheFileItCheckedWhateverItsNameNamesAfterTheCheck) {
  Rig r;
  const Bytes checked = e2e::playImage(100'000, 7);
  const Bytes other = e2e::playImage(100'000, 8);
  ASSERT_TRUE(checked != other);
  const flasher::Job job = r.flashJob(checked);
  const fs::path path = r.firmwarePath();
  testimage::writeFile(path.string() + ".other", other);
  r.runner->checked = [&] {
    fs::rename(path, path.string() + ".checked");
    fs::rename(path.string() + ".other", path);
  };
  r.flash(job);
  fs::rename(path, path.string() + ".other");
  fs::rename(path.string() + ".checked", path);

  auto s = r.manager->Snapshot();
  EXPECT_EQ(s.Stage, device::Stage::Done) << s.Error;
  EXPECT_TRUE(r.gadget.ReadFlash(0, checked.size()) == checked) << "the gadget holds bytes that were never checked";
}

// A gadget's identity-area copies: one file per distinct content.
std::vector<fs::path> copies(const Rig& r) {
  std::vector<fs::path> out;
  auto folder = r.backupDir() / "cardid" / "58cf79123456";
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
  return out;
}

bool logged(const flasher::State& s, const std::string& line) {
  return std::ranges::find(s.Logs, line) != s.Logs.end();
}

TEST(E2EFlash, KeysAreaIsCopiedOnce) {
  Rig r;
  Bytes image = e2e::playImage(e2e::kCardEnd + 0x1000);
  auto job = r.flashJob(image);
  std::string name = firmware::Sha256Hex(e2e::keysArea()).substr(0, 16) + ".bin";
  auto want = r.backupDir() / "cardid" / "58cf79123456" / name;

  r.flash(job);
  auto s = r.manager->Snapshot();
  ASSERT_EQ(s.Stage, device::Stage::Done) << s.Error;
  EXPECT_EQ(s.CardID, "keys");
  EXPECT_TRUE(s.CardIDOverwritten);
  EXPECT_EQ(copies(r), std::vector<fs::path>{want});
  EXPECT_EQ(e2e::readBytes(want), e2e::keysArea());
  EXPECT_TRUE(logged(s, "cardid backed up to " + want.string()));
  EXPECT_EQ(r.gadget.ReadFlash(0, image.size()), image);
  auto firstWrite = fs::last_write_time(want);

  // The same area again: the file stays as it is, under the same name.
  r.gadget.EnterBootloader();
  r.gadget.WriteFlash(e2e::kCardStart, e2e::keysArea());
  r.flash(job);
  s = r.manager->Snapshot();
  ASSERT_EQ(s.Stage, device::Stage::Done) << s.Error;
  EXPECT_TRUE(s.CardIDOverwritten);
  EXPECT_EQ(copies(r), std::vector<fs::path>{want});
  EXPECT_EQ(fs::last_write_time(want), firstWrite);
  EXPECT_TRUE(logged(s, "cardid backed up to " + want.string()));
}

TEST(E2EFlash, AreasThatNeedNoCopy) {
  struct Case {
    const char* name;
    Bytes area;       // on the gadget before the flash
    bool imageKeeps;  // the image carries the gadget's area unchanged
    const char* status;
  };
  const Case cases[] = {
      {"blank", Bytes(e2e::kCardLen, 0xFF), false, "blank_ff"},
      {"unchanged", e2e::keysArea(), true, "keys"},
  };
  Rig r;
  for (const auto& c : cases) {
    r.gadget.EnterBootloader();
    r.gadget.WriteFlash(e2e::kCardStart, c.area);
    Bytes image = e2e::playImage(e2e::kCardEnd + 0x800, 11);
    if (c.imageKeeps) std::ranges::copy(c.area, image.begin() + e2e::kCardStart);
    r.flash(r.flashJob(image));
    auto s = r.manager->Snapshot();
    ASSERT_EQ(s.Stage, device::Stage::Done) << c.name << ": " << s.Error;
    EXPECT_EQ(s.CardID, c.status) << c.name;
    EXPECT_FALSE(s.CardIDOverwritten) << c.name;
    EXPECT_TRUE(copies(r).empty()) << c.name;
    for (const auto& line : s.Logs) EXPECT_FALSE(line.starts_with("cardid backed up")) << c.name;
    EXPECT_EQ(r.gadget.ReadFlash(0, image.size()), image) << c.name;
  }
}

}  // namespace

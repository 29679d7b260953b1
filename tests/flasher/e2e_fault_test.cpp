// Faults during a flash job through the manager over a pseudo-terminal.
#include <gtest/gtest.h>

#include <stdexcept>

#include "e2e_rig.h"

namespace {

using e2e::Bytes;
using e2e::Rig;
using namespace std::chrono_literals;

// Command bytes handed to the gadget's fault hooks below: kFlashDeflData to DropReply for the
// write's data blocks, and kFlashMD5 to DelayReply for the digest request.
constexpr uint8_t kFlashDeflData = 0x11;
constexpr uint8_t kFlashMD5 = 0x13;

// Counts the job's log lines that begin with prefix, so a test can require that a message appears
// exactly once rather than merely somewhere.
int logsStarting(const flasher::State& s, const std::string& prefix) {
  return static_cast<int>(std::ranges::count_if(s.Logs, [&](const std::string& l) { return l.starts_with(prefix); }));
}

TEST(E2EFault, LostReplyDuringTheWriteIsRetried) {
  Rig r;
  Bytes image = e2e::playImage(200'000);
  // With this reply dropped, the job must resend the block. It should log exactly one retry, for
  // block 1, and still end Done with the whole image on the flash.
  r.gadget.Faults().DropReply(kFlashDeflData, 2);
  r.flash(r.flashJob(image));
  auto s = r.manager->Snapshot();
  ASSERT_EQ(s.Stage, device::Stage::Done) << s.Error;
  EXPECT_EQ(logsStarting(s, "Retrying block 1: "), 1);
  EXPECT_EQ(r.gadget.ReadFlash(0, image.size()), image);
}

TEST(E2EFault, WrittenFlashThatDoesNotMatch) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string error;  // exact, or a prefix when it ends in a blank
  };
  // Each case changes the rig before the flash. The third case lets the write succeed, then
  // changes four bytes at 0x1000 when Verifying is announced, so only the check against the flash
  // can catch it.
  const Case cases[] = {
      {"block refused three times", [](Rig& r) { r.gadget.Faults().FailBlock(1, 3); },
       "Write failed: failed to write compressed block 1 (status 01 c5)"},
      {"block written wrong", [](Rig& r) { r.gadget.Faults().CorruptWrite(); },
       "Write failed: verify at 0x0 failed: flash MD5 "},
      {"flash changed after the write",
       [](Rig& r) {
         // onEvent runs on the job thread right after the event is folded, so the flash is altered
         // before the verify step reads it.
         r.runner->onEvent = [&r](const device::Event& e) {
           if (e.Type == device::EventType::Stage && e.Stage == device::Stage::Verifying) r.gadget.WriteFlash(0x1000, Bytes(4, 0x00));
         };
       },
       "verify at 0x0 failed: the flash does not match"},
  };
  // Each case gets a fresh Rig, so faults and hooks from one case never reach the next.
  for (const auto& c : cases) {
    Rig r;
    c.setup(r);
    r.flash(r.flashJob(e2e::playImage(100'000)));
    auto s = r.manager->Snapshot();
    EXPECT_EQ(s.Stage, device::Stage::Failed) << c.name;
    EXPECT_EQ(s.ErrorCode, util::Code::Write) << c.name;
    // A single starts_with serves both forms of the expected text, because an exact string is also
    // a prefix of itself.
    EXPECT_TRUE(s.Error.starts_with(c.error)) << c.name << ": " << s.Error;
    // The job failed before the reset stage, so the gadget must not report a restart.
    EXPECT_FALSE(s.Restarted) << c.name;
  }
}

TEST(E2EFault, PortVanishesMidWrite) {
  Rig r;
  r.runner->onEvent = [&r](const device::Event& e) {
    // The pty is dropped once progress reaches 30%. The r.pty test makes the reset happen only
    // once, though more progress events may follow. The percent checks then require the job to
    // stop between 30 and 99.
    if (e.Type == device::EventType::Progress && e.Percent >= 30 && r.pty) r.pty.reset();
  };
  r.flash(r.flashJob(e2e::playImage(600'000)));
  auto s = r.manager->Snapshot();
  EXPECT_EQ(s.Stage, device::Stage::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::Write);
  EXPECT_TRUE(s.Error.starts_with("Write failed: write compressed block ")) << s.Error;
  EXPECT_GE(s.Percent, 30);
  EXPECT_LT(s.Percent, 100);
}

TEST(E2EFault, JobContextEndingDuringASerialWaitClosesThePort) {
  Rig r;
  // The digest the write asks for never comes back in time; the job's context ends once the
  // last block is written, as a deadline would, and the watcher closes the port under the wait.
  r.gadget.Faults().DelayReply(kFlashMD5, 120s);
  r.runner->onEvent = [&r](const device::Event& e) {
    // The context ends when the write reaches 100%. The digest reply is still held back for 120s
    // at that point, so the port closes under the wait rather than after it.
    if (e.Type == device::EventType::Progress && e.Percent == 100) r.runner->EndJobContext();
  };
  Bytes image = e2e::playImage(100'000);
  auto job = r.flashJob(image);
  r.flash(job);
  auto s = r.manager->Snapshot();
  EXPECT_EQ(s.Stage, device::Stage::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::Write);
  // The digest's request or its wait meets the closed port.
  EXPECT_TRUE(s.Error.starts_with("Write failed: calculate MD5: ") && s.Error.ends_with("serial port is closed"))
      << s.Error;
  // Cleared so the second flash is not cancelled again at 100%.
  r.runner->onEvent = nullptr;

  // The manager and the gadget are usable again.
  r.gadget.Faults().Clear();
  // The failed job left the gadget outside the bootloader, and a pty has no modem lines to put it
  // back, so the test does it directly.
  r.gadget.EnterBootloader();
  r.flash(job);
  s = r.manager->Snapshot();
  EXPECT_EQ(s.Stage, device::Stage::Done) << s.Error;
  EXPECT_EQ(r.gadget.ReadFlash(0, image.size()), image);
}

TEST(E2EFault, ThrowingJobBody) {
  Rig r;
  // Connect calls connectHook first, so this exception escapes the job body itself. The manager
  // must still end Failed with Code::Other, and the message must begin with "internal error: "
  // followed by a newline.
  r.connectHook = [] { throw std::runtime_error("connector exploded"); };
  auto job = r.flashJob(e2e::playImage(50'000));
  r.flash(job);
  auto s = r.manager->Snapshot();
  EXPECT_EQ(s.Stage, device::Stage::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::Other);
  EXPECT_TRUE(s.Error.starts_with("internal error: connector exploded\n")) << s.Error;

  // Running the same job without the hook shows the manager accepts new jobs after an exception.
  r.connectHook = nullptr;
  r.flash(job);
  EXPECT_EQ(r.manager->Snapshot().Stage, device::Stage::Done) << r.manager->Snapshot().Error;
}

}  // namespace

/*
 * Runs the flash job. It validates the image from the request before connecting, then connects
 * with up to four attempts and keeps the device watched under ctx. It checks the chip, security
 * settings, MAC and flash size, backs up the identity area, writes the image at offset 0, verifies
 * it and resets. Every failure becomes a coded error, and stage and log events go out through emit
 * along the way.
 */
#include "device/flash/flash_job.h"

#include <utility>

#include "device/flash/cardid.h"
#include "device/flash/image.h"
#include "device/flash/verify.h"
#include "device/runner/chip.h"
#include "device/runner/clip.h"
#include "device/runner/progress.h"
#include "device/runner/security.h"
#include "device/runner/watcher.h"
#include "util/coded_error.h"

namespace device {

namespace {

constexpr int kConnectAttempts = 4;

// Only called for rejected sizes; the split between too small and too large is at
// firmware::FlashSize, for example 4 MiB is smaller and 64 MiB larger.
util::Error flashSizeError(int64_t size) {
  std::string name = esp::SizeName(size);
  if (size < firmware::FlashSize) {
    return util::coded(util::Code::FlashSize, "Flash size {} is smaller than the 8 MB Ovelio flash", name.empty() ? "unknown" : name);
  }
  return util::coded(util::Code::FlashSize, "Flash size {} is larger than the 32 MB this program supports", name);
}

}  // namespace

util::Status flashImage(const util::Context& ctx, const Connector& connect, const Emit& emit, const Request& request) {
  // A bad file fails here, before the device is touched at all.
  auto image = TRY(validateImage(request));
  auto stage = [&](Stage s) { emit(Event{.Type = EventType::Stage, .Stage = s}); };
  auto log = [&](const std::string& line) { emit(Event{.Type = EventType::Log, .Message = clip(line)}); };

  stage(Stage::Connecting);
  auto connected = connect(request.Port, ConnectMode::DefaultReset, kConnectAttempts, log);
  if (!connected) return util::Fail(util::coded(util::Code::Connect, "{}", connected.error()));
  WatchedDevice dev(std::move(*connected));
  // The watch must be in place before any device command; after it the device is used through the
  // wrapper's -> and *.
  TRY(dev.Watch(ctx));

  auto chip = dev->Chip();
  if (!chip) return util::Fail(util::coded(util::Code::Connect, "{}", chip.error()));
  if (!isESP32C3(*chip)) return util::Fail(util::coded(util::Code::WrongChip, "Detected {}; Ovelio uses ESP32-C3", *chip));

  TRY(RequireNoSecurity(*dev, "Secure Boot or Flash Encryption is enabled on this device"));

  auto mac = dev->MAC();
  if (!mac) return util::Fail(util::coded(util::Code::Connect, "{}", mac.error()));

  // A Baud of 0 means kJobBaud.
  auto size = dev->Prepare(request.Baud != 0 ? request.Baud : kJobBaud);
  if (!size) return util::Fail(util::coded(util::Code::Connect, "{}", size.error()));
  if (!acceptedFlashSize(*size)) return util::Fail(flashSizeError(*size));
  emit(Event{.Type = EventType::Identified, .Chip = *chip, .MAC = *mac, .Flash = esp::SizeName(*size)});

  // Never fails and runs before the write, so any copy is made before the area is overwritten.
  backupCardID(*dev, image, *mac, request.BackupDir, emit);

  stage(Stage::Writing);
  // The validated bytes are moved into a single segment at offset 0, and those same bytes are
  // verified.
  std::vector<esp::Segment> segments{{.Offset = 0, .Data = std::move(image)}};
  if (auto st = dev->Write(segments, percent(emit)); !st) {
    return util::Fail(util::coded(util::Code::Write, "Write failed: {}", st.error()));
  }

  stage(Stage::Verifying);
  if (auto st = verify(*dev, segments); !st) return util::Fail(util::coded(util::Code::Write, "{}", st.error()));
  emit(Event{.Type = EventType::Progress, .Percent = 100});

  stage(Stage::Resetting);
  // A failed reset is logged and reported as Restarted false, not as a job failure.
  bool restarted = dev->Reset().has_value();
  if (!restarted) log("The device did not restart by itself; unplug and replug USB");
  emit(Event{.Type = EventType::Complete, .MAC = *mac, .Restarted = restarted});
  return {};
}

}  // namespace device

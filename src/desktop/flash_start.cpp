// Starting a flash of a play whose firmware is in the library.
#include "desktop/server.h"
#include "syncer/firmware_rules.h"

namespace desktop {

namespace {

constexpr int kFlashBaud = 460800;

Refusal refuse(std::string code, std::string message) {
  return Refusal{.code = std::move(code), .err = util::Error::New(std::move(message))};
}

}  // namespace

HandlerResult Server::startFlash(const std::string& slug, const std::string& port) {
  // A catalog sync may go on beside a flash; a move takes the firmware file away.
  if (auto job = Sync.Snapshot(); job.Running && job.Kind == syncer::JobKind::Move) return refuse("busy", "library is being moved");
  auto entry = play(slug);
  if (!entry) return Refusal{.code = "not_found", .err = entry.error()};
  library::Library lib = library();
  auto local = syncer::LocalFirmware(lib.Root, slug);
  if (!local) return refuse("not_ready", "firmware not downloaded");
  if (port.empty()) return refuse("port", "choose a serial port");
  flasher::Job job{
      .Slug = slug,
      .Port = port,
      .Image = lib.FirmwarePath(slug),
      .SHA256 = local->SHA256,
      .Size = local->Size,
      .Baud = kFlashBaud,
      .BackupDir = Settings.Get().Backups(),
  };
  if (auto started = Flash.Start(std::move(job)); !started) return Refusal{.code = "busy", .err = started.error()};
  return std::nullopt;
}

}  // namespace desktop

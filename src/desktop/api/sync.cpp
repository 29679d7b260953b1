// The sync endpoints: the ready set, starting and cancelling a sync, the update check and the
// fetch of one play's firmware.
#include "desktop/api/handlers.h"
#include "desktop/api/refuse.h"
#include "desktop/api/reply.h"

namespace desktop {

util::Status getReady(Services& s, Response& res) {
  auto r = s.Sync.Ready();
  // Slugs and version come from one Ready() call, so they belong together.
  reply(res, 200, FromTable({{"slugs", r.Slugs}, {"version", r.Version}}));
  return {};
}

util::Status startSync(Services& s, const apiRequest&, nlohmann::ordered_json&) {
  // A sync is refused while a flash job runs, before the folder is even looked at.
  if (s.Flash.Active()) return util::Fail(refuse(util::Code::Busy, "flashing in progress"));
  std::string dir = s.Settings.Get().LibraryDir;
  if (dir.empty()) return util::Fail(refuse(util::Code::NoLibrary, "choose a library folder first"));
  return s.Sync.Start(dir);
}

util::Status cancelSync(Services& s, const apiRequest&, nlohmann::ordered_json&) {
  s.Sync.Cancel();
  return {};
}

util::Status checkUpdates(Services& s, const apiRequest&, nlohmann::ordered_json&) {
  // An empty library folder is passed on as it is.
  return s.Checks.Start(s.Settings.Get().LibraryDir);
}

util::Status fetchFirmware(Services& s, const apiRequest& r, nlohmann::ordered_json&) {
  auto fetched = s.Sync.FetchOne(s.Settings.Get().LibraryDir, r.Slug);
  // Only a missing-firmware error gets the NoFirmware code; any other failure goes back unchanged,
  // and its route answers with its message as the code.
  if (!fetched && fetched.error().Is(syncer::ErrNoFirmware)) return util::Fail(refuse(util::Code::NoFirmware, fetched.error()));
  return fetched;
}

}  // namespace desktop

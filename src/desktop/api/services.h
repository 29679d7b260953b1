#pragma once
// What the API's handlers work with: the server's collaborators, its hooks and settings of the
// run, its catalog cache and update checks. The server owns them all and outlives every request.
#include <string>

#include "desktop/catalog_cache.h"
#include "desktop/hooks.h"
#include "desktop/update_checks.h"
#include "device/runner/runner.h"
#include "flasher/manager.h"
#include "library/library.h"
#include "settings/settings.h"
#include "syncer/manager.h"

namespace desktop {

struct Services {
  settings::Store& Settings;      // persisted settings, read anew by every handler
  syncer::Manager& Sync;          // sync and library-move manager
  flasher::Manager& Flash;        // device job manager
  const device::Runner& Worker;   // lists the serial ports
  const desktop::Hooks& Hooks;    // the host's hooks
  const std::string& Version;     // shown in the state document
  const std::string& StateDir;    // the state folder; empty means none
  const std::string& SystemLanguage;  // "zh", "en" or ""
  CatalogCache& Catalog;
  UpdateChecks& Checks;

  // The library at the folder of the current settings.
  library::Library Library() const { return library::Library{Settings.Get().LibraryDir}; }
};

}  // namespace desktop

#pragma once
// The one HTTP request handler of the program: the page with the per-run API token, the carried
// web user interface, the library's pictures under "/media/" and the JSON API under "/api/". It
// also owns the catalog cache (the library index, parsed and as JSON text).
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/http/message.h"
#include "device/runner/runner.h"
#include "flasher/manager.h"
#include "library/index.h"
#include "library/library.h"
#include "settings/settings.h"
#include "syncer/manager.h"
#include "util/context.h"
#include "util/error.h"

namespace desktop {

// Host hooks. Each may be left empty; an empty hook has a fixed meaning (see the fields).
// The native folder chooser: the chosen folder, or "" when the user cancels.
using ChooseDirHook = std::function<util::Result<std::string>(const std::string& title, const std::string& start)>;
using PathHook = std::function<util::Status(const std::string& path)>;
using DriverStatusHook = std::function<std::string()>;
using InstallDriverHook = std::function<util::Status()>;

// The catalog cache's entry: the parsed index, never modified once cached, and its JSON text.
struct Catalog {
  std::shared_ptr<const library::Index> index;
  std::shared_ptr<const std::string> json;
};

// A POST handler's failure: the code the web page knows, and the error whose message it shows.
struct Refusal {
  std::string code;
  util::Error err;
};
using HandlerResult = std::optional<Refusal>;

class Server;

// A server over the long-lived managers. Draws the API token from the secure random source and
// reads the system language; sets the sync manager's index hook to Invalidate. The hooks and
// StateDir stay empty for start-up to set before the first request.
std::unique_ptr<Server> New(std::string version, settings::Store& store, syncer::Manager& sync,
                            flasher::Manager& flash, device::Runner worker);

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Clears the index hook and waits for the update checks it started (cancelling them).
  ~Server();

  const std::string Version;    // shown in the page and the state document
  settings::Store& Settings;    // persisted settings
  syncer::Manager& Sync;        // sync and library-move manager
  flasher::Manager& Flash;      // device job manager
  const device::Runner Worker;  // lists the serial ports
  const std::string Token;      // per-run API token, 48 lower-case hexadecimal digits
  std::string StateDir;         // the state folder; empty means none

  ChooseDirHook ChooseDir;          // empty: no native picker ("native" false, "no_picker")
  PathHook Reveal;                  // empty: reveal fails with "not available"
  PathHook OpenURL;                 // empty: open-web fails with "not available"
  DriverStatusHook DriverStatus;    // empty: state "driver" is ""
  InstallDriverHook InstallDriver;  // empty: driver/install answers "driver"

  // Answers one request; safe for concurrent calls.
  void ServeHTTP(Response& res, Request& req);

  // Drops the catalog cache: after every index write of a sync, a library switch and the commit
  // of a library move.
  void Invalidate();

  // How many indexes were loaded and encoded into the cache since start: one per index write
  // while the page polls, never one per request. For diagnostics and the benchmarks.
  uint64_t CatalogEncodes() const { return encodes_.load(std::memory_order_relaxed); }

  // Starts one catalog update check on a thread of its own, with a 30 s limit, when the library
  // holds a readable index; returns at once either way.
  void CheckUpdatesInBackground();

 private:
  friend std::unique_ptr<Server> New(std::string, settings::Store&, syncer::Manager&, flasher::Manager&,
                                     device::Runner);
  friend struct ServerPeer;  // tests
  friend struct apiRoutes;

  Server(std::string version, settings::Store& store, syncer::Manager& sync, flasher::Manager& flash,
         device::Runner worker, std::string token, std::string systemLanguage);

  // The library at the folder of the current settings.
  library::Library library() const;
  std::string driverStatus() const;

  // The catalog cache's read: the cached entry when it was loaded from the configured folder,
  // else the index loaded and encoded now. Errors are returned as they come and cache nothing.
  util::Result<Catalog> loadIndex();

  void media(Response& res, Request& req);
  void api(Response& res, Request& req);

  // The state document (state.cpp).
  nlohmann::ordered_json state();

  // POST handlers (handlers_*.cpp).
  HandlerResult setLibrary(const std::string& dir, const std::string& mode);
  util::Status commitMove(const std::string& dir);
  HandlerResult setBackupDir(const std::string& dir);
  HandlerResult startFlash(const std::string& slug, const std::string& port);
  HandlerResult startRestore(bool fullBackup);
  HandlerResult startBackup();
  util::Status reveal(const std::string& target, const std::string& slug);
  util::Status openWeb(const std::string& slug);
  // The play's entry in the cached index; it belongs to the index and is only read.
  util::Result<std::shared_ptr<const library::Play>> play(const std::string& slug);

  const std::string systemLanguage_;  // "zh", "en" or ""

  // Guards the catalog cache and nothing else; held across the index read and its encoding.
  std::mutex mu_;
  Catalog cache_;
  std::string indexDir_;  // the library folder the cached index came from
  std::atomic<uint64_t> encodes_{0};

  // Update checks started here; cancelled and joined when the server goes.
  const util::Context life_ = util::Context::Background().WithCancel();
  struct Check {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  std::mutex checksMu_;
  std::vector<Check> checks_;
};

// Whether the path is a folder, links followed.
bool dirExists(const std::string& path);

}  // namespace desktop

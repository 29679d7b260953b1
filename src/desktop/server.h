#pragma once
// The one HTTP request handler of the program: the page with the per-run API token, the carried
// web user interface, the library's pictures under "/media/" and the JSON API under "/api/".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "desktop/api/services.h"
#include "desktop/catalog_cache.h"
#include "desktop/hooks.h"
#include "desktop/http/loopback.h"
#include "desktop/http/message.h"
#include "desktop/update_checks.h"
#include "device/runner/runner.h"
#include "flasher/manager.h"
#include "settings/settings.h"
#include "syncer/manager.h"
#include "util/error.h"

namespace desktop {

// The long-lived parts the server works over; each outlives the server.
struct Collaborators {
  settings::Store& Settings;  // persisted settings
  syncer::Manager& Sync;      // sync and library-move manager
  flasher::Manager& Flash;    // device job manager
  device::Runner Worker;      // lists the serial ports
};

// What the server is told once, when it is made.
struct Setup {
  std::string Version;   // shown in the page and the state document
  std::string StateDir;  // the state folder; empty means none (no factory restore)
  desktop::Hooks Hooks;
  IndexReader ReadIndex;  // reads the library's index; empty: Library::LoadIndex (tests hold it)
};

class Server;

// The headers every answer carries: "nosniff" and the content security policy.
const Headers& SecurityHeaders();

// A server over the collaborators. Draws the API token from the secure random source, reads the
// system language, and sets the sync manager's index hook to Invalidate.
std::unique_ptr<Server> New(Collaborators with, Setup setup);

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Clears the index hook, then cancels the update checks it started and waits for them.
  ~Server();

  const std::string Token;  // per-run API token, 48 lower-case hexadecimal digits

  // Answers one request; safe for concurrent calls.
  void ServeHTTP(Response& res, Request& req);

  // The most of a request's body that ServeHTTP reads, judged from the request before its body
  // arrives: only the API reads one, of a POST with the token. For every other request the
  // answer never waits for a body.
  size_t BodyLimit(const Request& req) const;

  // This server as the loopback listener serves it: the listener's own answers carry the
  // server's headers.
  Loopback::Service LoopbackService();

  // Drops the catalog cache and waits until the index is loaded again (CatalogCache::Reload):
  // the sync manager's index hook, on the job thread that wrote the index or moved the library.
  void Invalidate() { catalog_.Reload(); }

  // How many indexes were loaded and encoded into the cache since start (CatalogCache::Encodes).
  uint64_t CatalogEncodes() const { return catalog_.Encodes(); }

  // How many loads of the index run now (CatalogCache::LoadsUnderWay).
  size_t CatalogLoadsUnderWay() { return catalog_.LoadsUnderWay(); }

  // Starts one catalog update check on a thread of its own, with a 30 s limit, when the library
  // holds a readable index; returns at once either way, never waiting for the index to be read.
  // A refused thread is the error.
  util::Status CheckUpdatesInBackground() { return checks_.Start(with_.Settings.Get().LibraryDir); }

 private:
  friend std::unique_ptr<Server> New(Collaborators, Setup);
  Server(Collaborators with, Setup setup, std::string token, std::string systemLanguage);

  void page(Response& res);
  void carried(Response& res, Request& req);
  void media(Response& res, Request& req);

  const Collaborators with_;
  const Setup setup_;
  const std::string systemLanguage_;  // "zh", "en" or ""
  CatalogCache catalog_;
  UpdateChecks checks_;
  Services services_;
};

}  // namespace desktop

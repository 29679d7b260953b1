// The API router: 5 GET and 17 POST endpoints below "/api/".
#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include "desktop/api_request.h"
#include "desktop/reply.h"
#include "desktop/server.h"
#include "device/runner/json.h"
#include "syncer/free_space.h"
#include "util/guard.h"
#include "util/json.h"

namespace desktop {

namespace {

// The body of every 404 this router sends, whether the unknown path came with GET or POST.
constexpr const char* kNotFound = "404 page not found";
// Upper bound on one port listing; a listing that fails or runs out of time is answered with the
// code "worker".
constexpr auto kPortsLimit = std::chrono::seconds(20);

// Example: refuse("busy", "flashing in progress") gives the code "busy" and a new error that
// carries the message.
Refusal refuse(std::string code, std::string message) {
  return Refusal{.code = std::move(code), .err = util::Error::New(std::move(message))};
}

// A manager's refusal, whose message is its code; a fault (a thread the system refused) is
// "other".
Refusal managerRefusal(const util::Error& err) {
  return Refusal{.code = err.Is(util::ErrFault) ? "other" : err.Message(), .err = err};
}

}  // namespace

// The endpoints, with the access to the server's own steps that they need.
struct apiRoutes {
  using Get = void (*)(Server&, Response&);
  // A POST handler answers through its result; on success the body is `success`, which starts
  // as {"ok":true}.
  using Post = HandlerResult (*)(Server&, const apiRequest&, nlohmann::ordered_json& success);

  static void state(Server& s, Response& res) { reply(res, 200, s.state()); }

  // Streams the stored catalog instead of filling res.body, so it sets the status and Content-Type
  // itself rather than calling reply.
  static void catalog(Server& s, Response& res) {
    auto c = s.loadIndex();
    if (!c) {
      reply(res, 404, apiError{.Code = "no_index", .Message = "library has no index"});
      return;
    }
    res.status = 200;
    res.headers.Set("Content-Type", "application/json; charset=utf-8");
    // The stored encoding itself, without a line feed: a copy for every poll of a large
    // library would cost a catalog's size per request in flight.
    res.stream = SharedBytes(c->json);
  }

  static void ready(Server& s, Response& res) {
    auto r = s.Sync.Ready();
    // FromTable sorts the keys, so the answer always reads {"slugs":…,"version":…}.
    reply(res, 200, FromTable({{"slugs", r.Slugs}, {"version", r.Version}}));
  }

  static void ports(Server& s, Response& res) {
    auto list = s.Worker.Ports(util::Context::Background().WithTimeout(kPortsLimit));
    if (!list) {
      fail(res, "worker", list.error());
      return;
    }
    // Starts as an array so that an empty port list is answered as [] and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& p : *list) out.push_back(p);
    reply(res, 200, out);
  }

  static void usage(Server& s, Response& res) {
    library::Library lib = s.library();
    // No library folder: nothing to count, and the working folder is never walked instead.
    library::UsageTotals totals = lib.Root.empty() ? library::UsageTotals{} : lib.Usage();
    // A free-space query that fails counts as 0 and does not fail the request.
    uint64_t free = lib.Root.empty() ? 0 : syncer::FreeSpace(lib.Root).value_or(0);
    reply(res, 200, FromTable({{"bytes", totals.Bytes}, {"files", totals.Files}, {"free", free}}));
  }

  // Only the language changes; a store that fails is refused as "other" and carries the store's
  // own error.
  static HandlerResult settings(Server& s, const apiRequest& r, nlohmann::ordered_json&) {
    auto result = s.Settings.Update([&](settings::Settings& st) { st.Language = r.Language; });
    if (!result.Status) return Refusal{.code = "other", .err = result.Status.error()};
    return std::nullopt;
  }

  // Replaces success wholly, so this answer carries only "dir" and no "ok"; an empty text from the
  // picker is still answered as a success.
  static HandlerResult chooseLibrary(Server& s, const apiRequest&, nlohmann::ordered_json& success) {
    if (!s.ChooseDir) return refuse("no_picker", "native folder picker unavailable");
    auto dir = s.ChooseDir("选择玩法存储目录 / Choose library folder", s.Settings.Get().LibraryDir);
    if (!dir) return Refusal{.code = "other", .err = dir.error()};
    success = FromTable({{"dir", *dir}});
    return std::nullopt;
  }

  static HandlerResult setLibrary(Server& s, const apiRequest& r, nlohmann::ordered_json&) {
    // The server's own step returns either a refusal or nullopt, and the router answers that
    // unchanged.
    return s.setLibrary(r.Dir, r.Mode);
  }

  static HandlerResult chooseBackup(Server& s, const apiRequest&, nlohmann::ordered_json&) {
    if (!s.ChooseDir) return refuse("no_picker", "native folder picker unavailable");
    auto dir = s.ChooseDir("选择备份目录 / Choose backup folder", s.Settings.Get().Backups());
    if (!dir) return Refusal{.code = "other", .err = dir.error()};
    if (dir->empty()) return std::nullopt;  // cancelled: nothing changes
    return s.setBackupDir(*dir);
  }

  static HandlerResult setBackup(Server& s, const apiRequest& r, nlohmann::ordered_json&) {
    return s.setBackupDir(r.Dir);
  }

  // Flashing is checked first: while a flash runs and no library is set, the code is "busy", not
  // "no_library".
  static HandlerResult startSync(Server& s, const apiRequest&, nlohmann::ordered_json&) {
    if (s.Flash.Active()) return refuse("busy", "flashing in progress");
    std::string dir = s.Settings.Get().LibraryDir;
    if (dir.empty()) return refuse("no_library", "choose a library folder first");
    // The manager's message is the code too: "busy" while a sync or a move runs.
    if (auto started = s.Sync.Start(dir); !started) return managerRefusal(started.error());
    return std::nullopt;
  }

  // Always succeeds, whatever is running.
  static HandlerResult cancelSync(Server& s, const apiRequest&, nlohmann::ordered_json&) {
    s.Sync.Cancel();
    return std::nullopt;
  }

  // Returns at once; the result of the check is not part of this answer.
  static HandlerResult checkUpdates(Server& s, const apiRequest&, nlohmann::ordered_json&) {
    s.CheckUpdatesInBackground();
    return std::nullopt;
  }

  static HandlerResult fetchFirmware(Server& s, const apiRequest& r, nlohmann::ordered_json&) {
    auto fetched = s.Sync.FetchOne(s.Settings.Get().LibraryDir, r.Slug);
    if (!fetched) {
      // Tested before managerRefusal, which would otherwise turn this error's message into the
      // code.
      if (fetched.error().Is(syncer::ErrNoFirmware)) return Refusal{.code = "no_firmware", .err = fetched.error()};
      return managerRefusal(fetched.error());
    }
    return std::nullopt;
  }

  static HandlerResult startFlash(Server& s, const apiRequest& r, nlohmann::ordered_json&) {
    return s.startFlash(r.Slug, r.Port);
  }

  static HandlerResult resetFlash(Server& s, const apiRequest&, nlohmann::ordered_json&) {
    s.Flash.Reset();
    return std::nullopt;
  }

  static HandlerResult startRestore(Server& s, const apiRequest& r, nlohmann::ordered_json&) {
    // A request without the FullBackup field asks for a full backup.
    return s.startRestore(r.FullBackup.value_or(true));
  }

  static HandlerResult cancelRestore(Server& s, const apiRequest&, nlohmann::ordered_json&) {
    // A false result from Cancel is the only way this endpoint refuses.
    if (!s.Flash.Cancel()) return refuse("not_cancellable", "the restore can no longer be stopped");
    return std::nullopt;
  }

  static HandlerResult startBackup(Server& s, const apiRequest&, nlohmann::ordered_json&) {
    return s.startBackup();
  }

  static HandlerResult installDriver(Server& s, const apiRequest&, nlohmann::ordered_json&) {
    // A missing hook and a failed install both answer "driver", each with a different error.
    if (!s.InstallDriver) return refuse("driver", "this edition does not install drivers");
    if (auto st = s.InstallDriver(); !st) return Refusal{.code = "driver", .err = st.error()};
    return std::nullopt;
  }

  static HandlerResult reveal(Server& s, const apiRequest& r, nlohmann::ordered_json&) {
    if (auto st = s.reveal(r.Target, r.Slug); !st) return Refusal{.code = "other", .err = st.error()};
    return std::nullopt;
  }

  static HandlerResult openWeb(Server& s, const apiRequest& r, nlohmann::ordered_json&) {
    if (auto st = s.openWeb(r.Slug); !st) return Refusal{.code = "other", .err = st.error()};
    return std::nullopt;
  }

  // Matches the path after "/api/" exactly against one of two tables by a linear scan. A GET never
  // decodes a body, a POST always does, an unknown path gets 404, and any other method gets 405.
  static void route(Server& s, Response& res, Request& req) {
    static constexpr std::array<std::pair<std::string_view, Get>, 5> gets = {{
        {"state", state},
        {"catalog", catalog},
        {"ready", ready},
        {"ports", ports},
        {"library/usage", usage},
    }};
    static constexpr std::array<std::pair<std::string_view, Post>, 17> posts = {{
        {"settings", settings},
        {"library/choose", chooseLibrary},
        {"library/set", setLibrary},
        {"backup/choose", chooseBackup},
        {"backup/set", setBackup},
        {"sync/start", startSync},
        {"sync/cancel", cancelSync},
        {"update/check", checkUpdates},
        {"firmware/fetch", fetchFirmware},
        {"flash/start", startFlash},
        {"flash/reset", resetFlash},
        {"restore/start", startRestore},
        {"restore/cancel", cancelRestore},
        {"firmware-backup/start", startBackup},
        {"driver/install", installDriver},
        {"reveal", reveal},
        {"open-web", openWeb},
    }};

    // Expects req.path to begin with "/api/" and cuts that many characters off without checking,
    // e.g. "/api/library/usage" becomes "library/usage".
    const std::string_view path = std::string_view(req.path).substr(std::string_view("/api/").size());
    // The method is compared as written, so a lowercase "get" ends up in the 405 branch.
    if (req.method == "GET") {
      for (const auto& [p, handle] : gets) {
        // Only an exact match counts: "state/" and "state?x" fall through to the 404.
        if (p != path) continue;
        // A fault answers like a failed request, in place of what the handler had written.
        auto st = util::guard([&] {
          // The handler returns nothing, so the lambda reports success and only a fault caught by
          // guard reaches fail.
          handle(s, res);
          return util::Status{};
        });
        if (!st) fail(res, "other", st.error());
        return;
      }
      return Reject(res, 404, kNotFound);
    }
    // Example: a PUT gets 405 even on an unknown path, because the method is checked before the
    // path.
    if (req.method != "POST") return Reject(res, 405, "Method not allowed");

    // The body comes first: a broken one is answered "request" whatever the path.
    auto body = decodeRequest(req.body);
    // Example: a POST with a broken body is answered "request" even on an unknown path, never 404.
    if (!body) return fail(res, "request", body.error());
    for (const auto& [p, handle] : posts) {
      if (p != path) continue;
      // Built anew for each request, so what one handler writes into success never reaches another
      // request.
      nlohmann::ordered_json success = FromTable({{"ok", true}});
      // Empty means no refusal; it stays empty when a fault stops the handler before it returns.
      HandlerResult refused;
      auto st = util::guard([&] {
        refused = handle(s, *body, success);
        return util::Status{};
      });
      // A fault is checked before the refusal, and it wins even if the handler had already set
      // one.
      if (!st) return fail(res, "other", st.error());
      // The refusal's code is used as written as the answer's code.
      if (refused) return fail(res, refused->code, refused->err);
      return reply(res, 200, success);
    }
    Reject(res, 404, kNotFound);
  }
};

// The Server's only way into the routes; every request under "/api/" enters here.
void Server::api(Response& res, Request& req) { apiRoutes::route(*this, res, req); }

}  // namespace desktop

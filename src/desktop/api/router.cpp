/*
 * Answers requests below "/api/" by matching the rest of the path whole against two fixed tables,
 * scanned in order. A GET handler writes its own reply. A POST body is decoded first, and its
 * handler adds to a success document that starts as {"ok": true}. A handler's error, or a fault
 * that util::guard turns into one, becomes the status from statusOf and the code from answerCode,
 * using the route's Uncoded setting.
 */
#include "desktop/api/router.h"

#include <array>
#include <string_view>

#include "desktop/api/handlers.h"
#include "desktop/api/refuse.h"
#include "desktop/api/reply.h"
#include "util/code.h"
#include "util/coded_error.h"
#include "util/guard.h"

namespace desktop {

namespace {

constexpr const char* kNotFound = "404 page not found";

struct GetRoute {
  std::string_view path;
  GetHandler handle;
};

struct PostRoute {
  std::string_view path;
  PostHandler handle;
  // sync/start and firmware/fetch pass a manager's message through as the code.
  Uncoded uncoded = Uncoded::Other;
};

constexpr std::array<GetRoute, 5> kGets = {{
    {"state", getState},
    {"catalog", getCatalog},
    {"ready", getReady},
    {"ports", getPorts},
    {"library/usage", getUsage},
}};

constexpr std::array<PostRoute, 17> kPosts = {{
    {"settings", setLanguage},
    {"library/choose", chooseLibrary},
    {"library/set", setLibrary},
    {"backup/choose", chooseBackup},
    {"backup/set", setBackup},
    {"sync/start", startSync, Uncoded::Message},
    {"sync/cancel", cancelSync},
    {"update/check", checkUpdates},
    {"firmware/fetch", fetchFirmware, Uncoded::Message},
    {"flash/start", startFlash},
    {"flash/reset", resetFlash},
    {"restore/start", startRestore},
    {"restore/cancel", cancelRestore},
    {"firmware-backup/start", startBackup},
    {"driver/install", installDriver},
    {"reveal", reveal},
    {"open-web", openWeb},
}};

int statusOf(const util::Error& err) {
  // An error with no code counts as Other and answers 400.
  switch (util::CodeOf(err).value_or(util::Code::Other)) {
    case util::Code::NoIndex: return 404;
    // The index is being read: a passing state, asked again shortly.
    case util::Code::Loading: return 503;
    default: return 400;
  }
}

void answerError(Response& res, const util::Error& err, Uncoded uncoded) {
  const int status = statusOf(err);
  // Retry-After tells the page to ask again in one second.
  if (status == 503) res.headers.Set("Retry-After", "1");
  reply(res, status, apiError{.Code = answerCode(err, uncoded), .Message = err.Message()});
}

}  // namespace

void ServeAPI(Services& s, Response& res, Request& req) {
  // The five characters of "/api/" are dropped: "/api/library/set" looks up "library/set".
  const std::string_view path = std::string_view(req.path).substr(std::string_view("/api/").size());
  if (req.method == "GET") {
    for (const auto& route : kGets) {
      if (route.path != path) continue;
      if (auto st = util::guard([&] { return route.handle(s, res); }); !st) answerError(res, st.error(), Uncoded::Other);
      return;
    }
    return Reject(res, 404, kNotFound);
  }
  if (req.method != "POST") return Reject(res, 405, "Method not allowed");

  auto body = decodeRequest(req.body);
  // Answered before any path lookup: a broken body answers 400 "request" even at an unknown path.
  if (!body) return answerError(res, refuse(util::Code::Request, body.error()), Uncoded::Other);
  for (const auto& route : kPosts) {
    if (route.path != path) continue;
    // Handlers may add members; it is sent only when the handler succeeds.
    nlohmann::ordered_json success = FromTable({{"ok", true}});
    if (auto st = util::guard([&] { return route.handle(s, *body, success); }); !st) {
      return answerError(res, st.error(), route.uncoded);
    }
    return reply(res, 200, success);
  }
  Reject(res, 404, kNotFound);
}

}  // namespace desktop

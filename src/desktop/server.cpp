#include "desktop/server.h"

#include <fcntl.h>

#include <utility>

#include "desktop/api/request.h"
#include "desktop/api/router.h"
#include "desktop/http/serve_content.h"
#include "desktop/token.h"
#include "desktop/web.h"
#include "platform/beneath.h"
#include "util/path.h"

namespace desktop {

namespace {

constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

constexpr std::string_view kAPIPrefix = "/api/";
constexpr std::string_view kMediaPrefix = "/media/";
constexpr const char* kNotFound = "404 page not found";

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A browser marks whose request it sends: Sec-Fetch-Site is other than "same-origin" when a page
// of another origin asked (another port on this machine included), "none" when the user did, and
// Sec-Fetch-Mode is "navigate" when the user goes to the address. A request without the marks is
// not a browser's.
bool loadedByAnotherSite(const Request& req) {
  auto site = req.headers.Values("Sec-Fetch-Site");
  if (site.empty() || site.front() == "same-origin" || site.front() == "none") return false;
  return req.headers.Get("Sec-Fetch-Mode") != "navigate";
}

}  // namespace

const Headers& SecurityHeaders() {
  static const Headers headers = [] {
    Headers h;
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Content-Security-Policy", kContentSecurityPolicy);
    return h;
  }();
  return headers;
}

std::unique_ptr<Server> New(Collaborators with, Setup setup) {
  syncer::Manager& sync = with.Sync;
  std::unique_ptr<Server> s(new Server(std::move(with), std::move(setup), NewToken(), settings::SystemLanguage()));
  Server* self = s.get();
  sync.OnIndex([self] { self->Invalidate(); });
  return s;
}

Server::Server(Collaborators with, Setup setup, std::string token, std::string systemLanguage)
    : Token(std::move(token)),
      with_(std::move(with)),
      setup_(std::move(setup)),
      systemLanguage_(std::move(systemLanguage)),
      catalog_(with_.Settings, setup_.ReadIndex),
      checks_(with_.Sync, catalog_),
      services_{
          .Settings = with_.Settings,
          .Sync = with_.Sync,
          .Flash = with_.Flash,
          .Worker = with_.Worker,
          .Hooks = setup_.Hooks,
          .Version = setup_.Version,
          .StateDir = setup_.StateDir,
          .SystemLanguage = systemLanguage_,
          .Catalog = catalog_,
          .Checks = checks_,
      } {}

// The update checks go with checks_, after the hook: a sync's index write no longer reaches a
// server on its way out.
Server::~Server() { with_.Sync.OnIndex(nullptr); }

void Server::ServeHTTP(Response& res, Request& req) {
  for (const auto& [name, value] : SecurityHeaders().All()) res.headers.Set(name, value);
  // A path with a malformed escape or a NUL byte names nothing we serve, and must never reach a
  // file-system call.
  if (!req.pathValid) return Reject(res, 404, kNotFound);
  const std::string& path = req.path;

  if (path.starts_with(kAPIPrefix)) {
    res.headers.Set("Cache-Control", "no-store");
    if (!TokenMatches(req.headers.Get("X-Vezed-Token"), Token)) return Reject(res, 403, "Forbidden");
    return ServeAPI(services_, res, req);
  }
  // Which pictures load tells a page which plays the library holds, and any page can load
  // them (an <img> sends no token); the page's own are same-origin.
  if (loadedByAnotherSite(req)) return Reject(res, 403, "Forbidden");
  if (path.starts_with(kMediaPrefix)) return media(res, req);
  if (req.method != "GET" && req.method != "HEAD") return Reject(res, 405, "Method not allowed");
  if (path == "/" || path == "/index.html") return page(res);
  carried(res, req);
}

size_t Server::BodyLimit(const Request& req) const {
  const bool api = req.pathValid && req.path.starts_with(kAPIPrefix);
  return api && req.method == "POST" && TokenMatches(req.headers.Get("X-Vezed-Token"), Token) ? kMaxRequestBody : 0;
}

Loopback::Service Server::LoopbackService() {
  return {
      .handle = [this](Request& req, Response& res) { ServeHTTP(res, req); },
      .bodyLimit = [this](const Request& req) { return BodyLimit(req); },
      .headers = SecurityHeaders(),
  };
}

void Server::page(Response& res) {
  auto page = WebFile("index.html");
  res.status = 200;
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  res.headers.Set("Cache-Control", "no-store");
  res.body = FillPage(page.value_or(""), Token, static_cast<bool>(setup_.Hooks.ChooseDir), setup_.Version);
}

void Server::carried(Response& res, Request& req) {
  res.headers.Set("Cache-Control", "no-cache");
  // Exact names of the carried set only: nothing here is looked up on disk.
  std::string name = req.path.starts_with("/") ? req.path.substr(1) : req.path;
  auto file = name == "index.html" ? std::nullopt : WebFile(name);
  if (!file) return Reject(res, 404, kNotFound);
  res.headers.Set("ETag", ContentETag(*file));
  ServeContent(req, res, name, util::Time(), StaticContent(*file));
}

void Server::media(Response& res, Request& req) {
  library::Library lib = services_.Library();
  if (lib.Root.empty()) return Reject(res, 404, kNotFound);
  auto relative = lib.MediaPath(std::string_view(req.path).substr(kMediaPrefix.size()));
  if (!relative) return Reject(res, 404, kNotFound);
  // Anyone who can write into the library could plant a link there to any file of the user's:
  // no element below the library folder may be one, nor be another account's. Non-blocking, so
  // that a pipe planted as a picture cannot hold the request.
  auto fd = platform::OpenBeneath(lib.Root, *relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    platform::LogRefusal("a picture", fd.error());
    return Reject(res, 404, kNotFound);
  }
  const std::string file = util::JoinPath({lib.Root, *relative});
  auto opened = RegularFile(std::move(*fd), file);
  if (!opened) return Reject(res, 404, kNotFound);
  res.headers.Set("Cache-Control", "no-cache");
  ServeContent(req, res, baseName(file), opened->modTime, opened->content);
}

}  // namespace desktop

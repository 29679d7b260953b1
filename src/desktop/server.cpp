#include "desktop/server.h"

#include <sys/stat.h>

#include <utility>

#include "desktop/http/serve_content.h"
#include "desktop/token.h"
#include "desktop/web.h"
#include "platform/fd.h"
#include "util/json.h"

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

}  // namespace

std::unique_ptr<Server> New(std::string version, settings::Store& store, syncer::Manager& sync,
                            flasher::Manager& flash, device::Runner worker) {
  std::unique_ptr<Server> s(new Server(std::move(version), store, sync, flash, std::move(worker), NewToken(),
                                       settings::SystemLanguage()));
  Server* self = s.get();
  sync.OnIndex([self] { self->Invalidate(); });
  return s;
}

Server::Server(std::string version, settings::Store& store, syncer::Manager& sync, flasher::Manager& flash,
               device::Runner worker, std::string token, std::string systemLanguage)
    : Version(std::move(version)),
      Settings(store),
      Sync(sync),
      Flash(flash),
      Worker(std::move(worker)),
      Token(std::move(token)),
      systemLanguage_(std::move(systemLanguage)) {}

Server::~Server() {
  Sync.OnIndex(nullptr);
  life_.Cancel();
  std::vector<Check> checks;
  {
    std::lock_guard lock(checksMu_);
    checks.swap(checks_);
  }
  for (auto& c : checks) c.thread.join();
}

library::Library Server::library() const { return library::Library{Settings.Get().LibraryDir}; }

std::string Server::driverStatus() const { return DriverStatus ? DriverStatus() : ""; }

bool dirExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void Server::ServeHTTP(Response& res, Request& req) {
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.headers.Set("Content-Security-Policy", kContentSecurityPolicy);
  // A path with a malformed escape or a NUL byte names nothing we serve, and must never reach a
  // file-system call.
  if (!req.pathValid) {
    Reject(res, 404, kNotFound);
    return;
  }
  const std::string& path = req.path;

  if (path.starts_with(kAPIPrefix)) {
    res.headers.Set("Cache-Control", "no-store");
    if (!TokenMatches(req.headers.Get("X-Vezed-Token"), Token)) {
      Reject(res, 403, "Forbidden");
      return;
    }
    api(res, req);
    return;
  }
  if (path.starts_with(kMediaPrefix)) {
    media(res, req);
    return;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    Reject(res, 405, "Method not allowed");
    return;
  }
  if (path == "/" || path == "/index.html") {
    auto page = WebFile("index.html");
    res.status = 200;
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
    res.headers.Set("Cache-Control", "no-store");
    res.body = FillPage(page.value_or(""), Token, static_cast<bool>(ChooseDir), Version);
    return;
  }
  res.headers.Set("Cache-Control", "no-cache");
  // Exact names of the carried set only: nothing here is looked up on disk.
  std::string name = path.starts_with("/") ? path.substr(1) : path;
  auto file = name == "index.html" ? std::nullopt : WebFile(name);
  if (!file) {
    Reject(res, 404, kNotFound);
    return;
  }
  res.headers.Set("ETag", ContentETag(*file));
  ServeContent(req, res, name, util::Time(), StaticContent(*file));
}

void Server::media(Response& res, Request& req) {
  library::Library lib = library();
  if (lib.Root.empty()) {
    Reject(res, 404, kNotFound);
    return;
  }
  auto file = lib.Resolve(std::string_view(req.path).substr(kMediaPrefix.size()));
  if (!file) {
    Reject(res, 404, kNotFound);
    return;
  }
  auto opened = OpenRegularFile(*file);
  if (!opened) {
    Reject(res, 404, kNotFound);
    return;
  }
  res.headers.Set("Cache-Control", "no-cache");
  ServeContent(req, res, baseName(*file), opened->modTime, opened->content);
}

util::Result<Catalog> Server::loadIndex() {
  std::string dir = Settings.Get().LibraryDir;  // before the lock: the store has its own
  std::lock_guard lock(mu_);
  if (cache_.index && indexDir_ == dir) return cache_;
  if (dir.empty()) return util::Fail(platform::ErrNotExist);
  auto index = TRY(library::Library{dir}.LoadIndex());
  auto shared = std::make_shared<const library::Index>(std::move(index));
  std::string json;
  try {
    json = library::EncodeIndex(*shared);
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(util::Errorf("encode the library index: {}", e.what()));
  }
  cache_ = Catalog{.index = std::move(shared), .json = std::make_shared<const std::string>(std::move(json))};
  indexDir_ = dir;
  encodes_.fetch_add(1, std::memory_order_relaxed);
  return cache_;
}

void Server::Invalidate() {
  std::lock_guard lock(mu_);
  cache_ = Catalog{};
  indexDir_.clear();
}

}  // namespace desktop

#include "community/site.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <functional>

#include "community/firmware_image.h"
#include "community/images.h"
#include "community/mix.h"
#include "community/tls.h"

namespace community {

namespace {

using namespace std::chrono_literals;

// A listener whose accept queue is long enough for many clients connecting at once.
template <class Base>
class Listener : public Base {
 public:
  using Base::Base;
  // Calls listen again on the protected socket of the httplib base to raise its backlog to 1024;
  // it only makes sense once a bind has set svr_sock_, which is why Start calls it after binding.
  void widenBacklog() { ::listen(this->svr_sock_, 1024); }
};

// What a request is answered with: a status, and a body given whole or read piece by piece.
struct Content {
  int status = 200;
  std::string type = "application/json";
  std::string body;
  // Ignored when read is empty; then the body string's own size counts.
  int64_t length = -1;  // with read: the body's length
  // Must fill exactly n bytes starting at offset; serve never asks past length.
  std::function<void(int64_t offset, char* out, size_t n)> read;

  int64_t size() const { return read ? length : static_cast<int64_t>(body.size()); }
  // Without read, the caller must keep offset + n within body.
  void copy(int64_t offset, char* out, size_t n) const {
    if (read) {
      read(offset, out, n);
    } else {
      std::copy_n(body.data() + offset, n, out);
    }
  }
};

Content notFound() { return {404, "application/json", R"({"ok":false,"error":"not found"})"}; }

// FNV-1a over the bytes, with the standard 64-bit offset basis and prime.
uint64_t hashText(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// A picture of one colour in the format its name says; WebP when it says none or another.
Content picture(const std::string& path) {
  // The colour comes only from the path's hash, so every request for one path gets the same
  // picture; the low three bytes give red, green and blue.
  uint64_t h = mix(hashText(path));
  Colour c{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16)};
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
  std::string name = path.substr(path.rfind('/') + 1);
  std::string ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos) ext = name.substr(dot + 1);
  // Lowercased so "A.PNG" is served as PNG; "x.gif" or a name without a dot falls through to WebP.
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (ext == "png") return {200, "image/png", SolidPNG(c)};
  if (ext == "jpg" || ext == "jpeg") return {200, "image/jpeg", SolidJPEG(c)};
  return {200, "image/webp", SolidWebP(c)};
}

// An empty listing page of exactly n bytes: blanks, then the document at the very end.
Content hugeJSON(int64_t n) {
  static const std::string doc = R"({"ok":true,"pagination":{"total":0,"hasMore":false},"vovud":[]})";
  const auto docSize = static_cast<int64_t>(doc.size());
  // A size below the document's is raised to it, so the document is always whole and n is never
  // short.
  n = std::max(n, docSize);
  Content c;
  c.length = n;
  c.read = [n, docSize](int64_t offset, char* out, size_t len) {
    for (size_t k = 0; k < len; k++) {
      // Blanks fill the first n - docSize bytes; with n = docSize + 3, offsets 0 to 2 are blanks
      // and offset 3 is the document's first byte.
      int64_t at = offset + static_cast<int64_t>(k) - (n - docSize);
      out[k] = at < 0 ? ' ' : doc[static_cast<size_t>(at)];
    }
  };
  return c;
}

// n bytes of filler, produced as they are sent.
Content filler(int64_t n) {
  Content c;
  c.type = "application/octet-stream";
  c.length = n;
  c.read = [](int64_t offset, char* out, size_t len) {
    // Each byte depends only on its position, so any piece can be produced alone: offset 0 is 'a',
    // 25 is 'z', 27 is 'b'.
    for (size_t k = 0; k < len; k++) out[k] = static_cast<char>('a' + (offset + static_cast<int64_t>(k)) % 26);
  };
  return c;
}

// Declared ahead because endlessPage uses it before its definition below.
int64_t intParam(const httplib::Request& req, const char* key, int64_t fallback);

// A page of a listing without end: as many plays as asked for, each one new, and always more.
std::string endlessPage(const httplib::Request& req) {
  int64_t limit = std::clamp<int64_t>(intParam(req, "limit", 50), 1, 500);
  int64_t offset = std::max<int64_t>(intParam(req, "offset", 0), 0);
  std::string out = R"({"ok":true,"pagination":{"total":1000000000000,"hasMore":true},"vovud":[)";
  for (int64_t k = 0; k < limit; k++) {
    // Ids follow the offset, so offset 100 with limit 2 gives 1000100 and 1000101, and asking the
    // same offset again repeats the same plays.
    int64_t id = 1'000'000 + offset + k;
    if (k > 0) out += ",";
    // Doubled braces are fmt's escapes for literal braces.
    out += fmt::format(R"({{"id":{},"slug":"endless-{}","title":{{"zh":"无尽 {}","en":"Endless {}"}}}})", id, id, id, id);
  }
  return out + "]}";
}

// A topic page of the "topics" shape: every id at once, the catalog's first and the ids after it.
std::string shapeTopicPage() {
  std::string out = fmt::format(R"({{"ok":true,"pagination":{{"total":{},"hasMore":false}},"vovud":[)", kShapeTopicIDs);
  for (int k = 0; k < kShapeTopicIDs; k++) {
    if (k > 0) out += ",";
    out += fmt::format(R"({{"id":{}}})", 1000 + k);
  }
  return out + "]}";
}

// The play's text with its "tags" holding n one-letter texts, written by hand: as a JSON tree
// they would cost the site gigabytes.
std::string withShapeTags(std::string text, int64_t n) {
  // Only the first "tags" key in the text is replaced; text without one comes back unchanged.
  const size_t key = text.find("\"tags\":");
  if (key == std::string::npos) return text;
  size_t from = key + 7;
  while (from < text.size() && text[from] == ' ') from++;
  // The old value is either a literal null or everything up to the first ']' after the key.
  const size_t to = text.compare(from, 4, "null") == 0 ? from + 4 : text.find(']', from) + 1;
  std::string tags;
  // About four bytes per element (quote, letter, quote, comma) plus the brackets; with n = 3 the
  // result is ["a","a","a"].
  tags.reserve(static_cast<size_t>(n) * 4 + 2);
  tags += '[';
  for (int64_t k = 0; k < n; k++) tags += k > 0 ? ",\"a\"" : "\"a\"";
  tags += ']';
  return text.replace(from, to - from, tags);
}

int64_t intParam(const httplib::Request& req, const char* key, int64_t fallback) {
  if (!req.has_param(key)) return fallback;
  try {
    // stoll reads a leading number, so "12abc" gives 12; text with no number, or one out of range,
    // throws and falls back.
    return std::stoll(req.get_param_value(key));
  } catch (const std::exception&) {
    return fallback;
  }
}

// The listing path must match exactly and its kind then rests on the query alone, bootstrap
// winning over tag; the media paths match by prefix.
Kind classify(const httplib::Request& req) {
  const std::string& path = req.path;
  if (path == "/api/vovud") {
    if (req.has_param("bootstrap")) return Kind::Bootstrap;
    if (req.has_param("tag")) return Kind::Topic;
    return Kind::Listing;
  }
  if (path.starts_with("/media/plays/")) return Kind::Picture;
  if (path.starts_with("/media/avatars/")) return Kind::Avatar;
  if (path.starts_with("/files/firmware/")) return Kind::Firmware;
  return Kind::Other;
}

}  // namespace

const char* KindName(Kind k) {
  static constexpr const char* names[] = {"listing", "topic", "bootstrap", "picture", "avatar", "firmware", "other"};
  // Indexed by the enumerator's value, so this order must follow Kind's and stay kindCount long.
  return names[static_cast<size_t>(k)];
}

struct Site::Server {
  // Lives as long as the server and, with it, the authority file the TestPKI writes.
  std::unique_ptr<TestPKI> pki;
  std::unique_ptr<httplib::Server> http;
  // Kept as a callback because http is held as the plain base type and no longer knows its
  // Listener.
  std::function<void()> widenBacklog;
};

// catalog_ is built from options_, which works because options_ is declared first in Site; Key is
// private, so only Site can call this public constructor, through make_unique in Start.
Site::Site(Key, SiteOptions options) : options_(std::move(options)), catalog_(options_.catalog) {}

util::Result<std::unique_ptr<Site>> Site::Start(SiteOptions options) {
  // A client that goes away mid-body must not end the process through a write.
  std::signal(SIGPIPE, SIG_IGN);
  auto site = std::make_unique<Site>(Key{}, std::move(options));
  auto server = std::make_unique<Server>();
  if (site->options_.tls) {
    server->pki = TRY(TestPKI::Make());
    auto tls = std::make_unique<Listener<httplib::SSLServer>>(server->pki->serverCert(), server->pki->serverKey());
    // False when the library could not load the certificate or key it was given.
    if (!tls->is_valid()) return util::Fail(util::Error::New("community site: TLS set-up failed"));
    auto* raw = tls.get();
    // The raw pointer stays valid as long as server->http owns the listener.
    server->widenBacklog = [raw] { raw->widenBacklog(); };
    server->http = std::move(tls);
  } else {
    auto plain = std::make_unique<Listener<httplib::Server>>();
    auto* raw = plain.get();
    server->widenBacklog = [raw] { raw->widenBacklog(); };
    server->http = std::move(plain);
  }
  Site* self = site.get();
  auto& http = *server->http;
  // At least four workers whatever was asked; --threads=0 gives four.
  size_t threads = std::max<size_t>(site->options_.threads, 4);
  // The library takes ownership of the pool it is handed. It makes the pool on the listener
  // thread once that runs; the site is handed out only after that, so a test that then makes
  // the system refuse threads meets only its own.
  auto pooled = std::make_shared<std::atomic<bool>>(false);
  http.new_task_queue = [threads, pooled] {
    auto* pool = new httplib::ThreadPool(threads);
    // The start loop below waits for this flag as well as for is_running.
    pooled->store(true);
    return pool;
  };
  http.set_keep_alive_max_count(1000);
  http.set_tcp_nodelay(true);  // headers and body go in separate writes
  http.set_read_timeout(30s);
  http.set_write_timeout(30s);
  // The ".*" pattern sends every GET path here.
  http.Get(".*", [self](const httplib::Request& req, httplib::Response& res) { self->serve(req, res); });

  int port = site->options_.port;
  if (port == 0) {
    // Returns the chosen port, or a negative value when no bind succeeded.
    port = http.bind_to_any_port("127.0.0.1");
  } else if (!http.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  // The message shows the port asked for, which is 0 when any port was wanted.
  if (port <= 0) return util::Fail(util::Errorf("community site: cannot listen on 127.0.0.1:{}", site->options_.port));
  server->widenBacklog();
  site->port_ = port;
  site->server_ = std::move(server);
  // listen_after_bind blocks in this thread until stop is called.
  site->listener_ = std::thread([self] { self->server_->http->listen_after_bind(); });
  // A stop that comes before the listener runs would be lost, and the join would wait for
  // ever; the site is handed out only once it listens.
  for (int i = 0; !site->server_->http->is_running() || !pooled->load(); i++) {
    // About ten seconds of 1 ms polls before giving up and stopping the server.
    if (i == 10000) {
      site->server_->http->stop();
      return util::Fail(util::Error::New("community site: the listener did not start"));
    }
    std::this_thread::sleep_for(1ms);
  }
  return site;
}

Site::~Site() { Stop(); }

// Safe to reach twice, once from a caller and once from the destructor: the join only happens
// while the listener is joinable.
void Site::Stop() {
  {
    std::lock_guard g(waitMu_);
    // Set under waitMu_ so a waiter between its predicate check and its sleep cannot miss the
    // notify that follows.
    stopping_ = true;
  }
  waitCv_.notify_all();
  if (server_) server_->http->stop();
  if (listener_.joinable()) listener_.join();
}

std::string Site::Origin() const {
  return fmt::format("{}://127.0.0.1:{}", options_.tls ? "https" : "http", port_);
}

// Empty for plain HTTP, where no TestPKI exists.
std::string Site::CAFile() const { return server_ && server_->pki ? server_->pki->caFile() : std::string(); }

CatalogState Site::State() const {
  std::lock_guard g(mu_);
  // A copy, so callers never hold mu_ while they use it.
  return state_;
}

void Site::NextGeneration() {
  std::lock_guard g(mu_);
  state_.generation++;
}

void Site::Publish(int n) {
  std::lock_guard g(mu_);
  state_.published += n;
}

void Site::PublishAfterFirstPage(int n) {
  std::lock_guard g(mu_);
  publishAfterFirstPage_ = n;
}

void Site::SwapAfterFirstPage(int a, int b) {
  std::lock_guard g(mu_);
  swapAfterFirstPage_ = {a, b};
}

void Site::SetTotalExtra(int64_t n) {
  std::lock_guard g(mu_);
  totalExtra_ = n;
}

// Takes one snapshot of the state; threads claim list positions from the shared atomic counter
// until it passes the end, and the jthreads join as the vector goes out of scope, so Warm returns
// only when all plays are done. threads 0 still runs one.
void Site::Warm(unsigned threads) {
  CatalogState s = State();
  std::vector<int> listed = catalog_.Listed(s);
  std::atomic<size_t> next{0};
  std::vector<std::jthread> workers;
  for (unsigned t = 0; t < std::max(threads, 1u); t++) {
    workers.emplace_back([&] {
      for (size_t k = next++; k < listed.size(); k = next++) {
        Play p = catalog_.PlayAt(listed[k], s, "", false);
        if (p.firmware.present) (void)catalog_.FirmwareSHA256(p.firmware.seed, p.firmware.size);  // cached
      }
    });
  }
}

void Site::Script(Fault f) {
  std::lock_guard g(mu_);
  script_.push_back(std::move(f));
}

void Site::ClearScript() {
  std::lock_guard g(mu_);
  script_.clear();
}

// Rules are scanned in order, skipping exhausted ones (times 0) and those whose prefix does not
// match; with times 2, the first two matching requests take the rule and the third goes on to the
// next. -1 is never decremented, so it matches for ever. The returned copy is unaffected by later
// script changes.
std::optional<Fault> Site::takeFault(const std::string& target) {
  std::lock_guard g(mu_);
  for (auto& f : script_) {
    if (f.times == 0 || !target.starts_with(f.prefix)) continue;
    if (f.times > 0) f.times--;
    return f;
  }
  return std::nullopt;
}

void Site::logRequest(LoggedRequest r) {
  // The atomic counter is bumped outside mu_, so Count reads it without the lock.
  counts_[static_cast<size_t>(r.kind)]++;
  std::lock_guard g(mu_);
  log_.push_back(std::move(r));
}

std::vector<LoggedRequest> Site::Requests() const {
  std::lock_guard g(mu_);
  return log_;
}

int64_t Site::Count(Kind k) const { return counts_[static_cast<size_t>(k)].load(); }

void Site::ClearLog() {
  std::lock_guard g(mu_);
  log_.clear();
  for (auto& c : counts_) c = 0;
}

int Site::Hanging() const {
  std::lock_guard g(waitMu_);
  return hanging_;
}

// The predicate is checked under waitMu_; every change to hanging_ notifies, so the wait wakes on
// each step.
bool Site::WaitHanging(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(waitMu_);
  return waitCv_.wait_for(lock, limit, [&] { return hanging_ >= n; });
}

// A counter instead of a flag: every hold that began before this call sees a new value and goes
// on, while a hold that starts later waits for the next Release.
void Site::Release() {
  {
    std::lock_guard lock(waitMu_);
    ++releases_;
  }
  waitCv_.notify_all();
}

bool Site::holdUntilReleased() {
  std::unique_lock lock(waitMu_);
  const uint64_t at = releases_;
  hanging_++;
  waitCv_.notify_all();
  // Wakes on a Release after this hold began, or on the stop.
  waitCv_.wait(lock, [&] { return releases_ != at || stopping_.load(); });
  hanging_--;
  waitCv_.notify_all();
  // False on the stop, which serve answers with 503.
  return !stopping_.load();
}

// True when the whole duration passed without a stop.
bool Site::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(waitMu_);
  return !waitCv_.wait_for(lock, d, [&] { return stopping_.load(); });
}

void Site::hangUntil(const std::function<bool()>& stillThere) {
  std::unique_lock lock(waitMu_);
  hanging_++;
  waitCv_.notify_all();
  // The client's departure shows only by polling the connection.
  while (!stopping_) {
    // Wakes at least every 20 ms; the lock is dropped around stillThere so the connection check
    // never runs while holding waitMu_.
    waitCv_.wait_for(lock, 20ms, [&] { return stopping_.load(); });
    lock.unlock();
    bool there = stillThere();
    lock.lock();
    if (!there) break;
  }
  hanging_--;
  waitCv_.notify_all();
}

}  // namespace community

namespace community {

// State and the extra total are copied under mu_ once, then the page is built without the lock, so
// one answer sees one consistent state.
std::string Site::listing(const httplib::Request& req, Kind kind) {
  CatalogState s;
  int64_t extra = 0;
  {
    std::lock_guard g(mu_);
    s = state_;
    extra = totalExtra_;
  }
  std::vector<int> listed = catalog_.Listed(s);
  std::string tag = kind == Kind::Topic ? req.get_param_value("tag") : "";
  const std::string& shape = catalog_.options().shape;
  // A tag starting with entry:shape- gets the fixed page of all shape ids, with no paging or other
  // fields.
  if (shape == "topics" && tag.starts_with("entry:shape-")) return shapeTopicPage();
  std::vector<int> matching;
  if (kind == Kind::Topic) {
    for (int i : listed) {
      if (catalog_.Matches(i, tag)) matching.push_back(i);
    }
  } else {
    matching = listed;
  }
  int64_t limit = std::clamp<int64_t>(intParam(req, "limit", 50), 1, 500);
  int64_t offset = std::max<int64_t>(intParam(req, "offset", 0), 0);
  int64_t count = static_cast<int64_t>(matching.size());
  // With 120 matches, offset 100 and limit 50, from is 100, to is 120 and hasMore is false; offset
  // 200 gives from = to = 120, an empty page.
  int64_t from = std::min(offset, count);
  int64_t to = std::min(from + limit, count);

  nlohmann::ordered_json pagination;
  // total adds the extra, while hasMore rests only on the real count.
  pagination["total"] = count + extra;
  pagination["limit"] = limit;
  pagination["offset"] = offset;
  pagination["hasMore"] = to < count;

  std::string origin = Origin();
  // Only untagged listings at offset 0; topic and bootstrap pages never count as a first page.
  const bool firstPage = kind == Kind::Listing && offset == 0;
  std::string out = R"({"ok":true,)";
  if (shape == "junk" && firstPage) {
    // Two bytes per zero for the junk array, plus 1 MiB for the rest of the page.
    out.reserve(static_cast<size_t>(kShapeZeros) * 2 + (size_t{1} << 20));
    out += R"("junk":[)";
    for (int64_t k = 0; k < kShapeZeros; k++) out += k > 0 ? ",0" : "0";
    out += "],";
  }
  out += R"("pagination":)" + pagination.dump() + R"(,"vovud":[)";
  for (int64_t k = from; k < to; k++) {
    // k is the absolute index, so after the first play a newline comes before every play whose
    // index is a multiple of four.
    if (k > from) out += (k % 4 == 0) ? ",\n  " : ",";
    std::string text = catalog_.PlayAt(matching[static_cast<size_t>(k)], s, origin).text;
    // Only the first play of the first page gets the large tags array.
    if (shape == "tags" && firstPage && k == 0) text = withShapeTags(std::move(text), kShapeTags);
    out += text;
  }
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  // Counted over every listed play, not only those matching the tag; plays without a category are
  // left out.
  for (int i : listed) {
    std::string c = catalog_.CategoryOf(i);
    if (!c.empty()) counts[c] = counts.value(c, 0) + 1;
  }
  out += R"(],"categoryCounts":)" + counts.dump();
  out += R"(,"discoveryTags":)" + nlohmann::ordered_json(catalog_.DiscoveryTags()).dump();
  out += R"(,"discoveryTabs":)" + nlohmann::ordered_json(catalog_.DiscoveryTabs()).dump();
  out += R"(,"taxonomyVersion":)" + nlohmann::ordered_json(catalog_.Taxonomy(s)).dump();
  if (kind == Kind::Bootstrap) {
    std::vector<int> top = listed;
    // Highest downloads first; the stable sort keeps listing order between equal counts, and at
    // most six are kept.
    std::stable_sort(top.begin(), top.end(), [&](int a, int b) { return catalog_.Downloads(a) > catalog_.Downloads(b); });
    top.resize(std::min<size_t>(top.size(), 6));
    nlohmann::ordered_json recs = nlohmann::ordered_json::array();
    for (int i : top) recs.push_back({{"id", catalog_.IDOf(i)}, {"reason", "popular"}});
    nlohmann::ordered_json bootstrap;
    bootstrap["recommendations"] = recs;
    bootstrap["announcement"] = nullptr;
    out += R"(,"bootstrap":)" + bootstrap.dump();
  }
  out += "}";

  // Applied after this page is built, so this answer still shows the old state and the next
  // request sees the change; both settings are cleared, so each takes effect once.
  if (kind == Kind::Listing && offset == 0) {
    std::lock_guard g(mu_);
    state_.published += publishAfterFirstPage_;
    publishAfterFirstPage_ = 0;
    if (swapAfterFirstPage_) {
      state_.swapA = swapAfterFirstPage_->first;
      state_.swapB = swapAfterFirstPage_->second;
      swapAfterFirstPage_.reset();
    }
  }
  return out;
}

void Site::serve(const httplib::Request& req, httplib::Response& res) {
  Kind kind = classify(req);
  // Every request is logged and counted, even one later answered with 503.
  logRequest({req.method, req.target, req.get_header_value("User-Agent"), std::chrono::system_clock::now(), kind});
  // A stop during the wait gives 503 without a body.
  if (options_.latency > 0ms && !pause(options_.latency)) {
    res.status = 503;
    return;
  }
  // Matched against the target, so a prefix may include part of the query.
  std::optional<Fault> fault = takeFault(req.target);
  if (fault && fault->delay > 0ms && !pause(fault->delay)) {
    res.status = 503;
    return;
  }
  if (fault && fault->hold && !holdUntilReleased()) {
    res.status = 503;
    return;
  }

  Content c;
  if (fault && fault->location) {
    // A redirect overrides every body option; its status defaults to 302.
    res.set_redirect(*fault->location, fault->status != 0 ? fault->status : 302);
    return;
  }
  // Body faults are tried in this order: endless page, huge page, filler, image, then a bare
  // status or body; only without any of them does the request's kind decide.
  if (fault && fault->endless) {
    c.body = endlessPage(req);
  } else if (fault && fault->hugeBody > 0) {
    c = hugeJSON(fault->hugeBody);
  } else if (fault && fault->fillerBody >= 0) {
    c = filler(fault->fillerBody);
  } else if (fault && fault->imageBody > 0) {
    auto image = std::make_shared<FirmwareImage>(fault->imageSeed, fault->imageBody);
    c = Content{200, "application/octet-stream", "", image->size(),
                [image](int64_t offset, char* out, size_t n) { image->read(offset, out, n); }};
  } else if (fault && (fault->status != 0 || fault->body)) {
    // A status with no body gets a JSON error naming it; the status itself is applied below.
    c.body = fault->body ? *fault->body : fmt::format(R"({{"ok":false,"error":"scripted {}"}})", fault->status);
  } else if (kind == Kind::Listing || kind == Kind::Topic || kind == Kind::Bootstrap) {
    c.body = listing(req, kind);
  } else if (kind == Kind::Picture) {
    // /media/plays/<id>/<name>: only the pictures the play lists now.
    c = notFound();
    int64_t id = 0;
    // Only a path that is one of the play's picture paths in the current state is served, so a
    // picture renamed by a later generation gives 404.
    if (std::sscanf(req.path.c_str(), "/media/plays/%ld/", &id) == 1) {
      if (auto p = catalog_.ByID(id, State())) {
        const auto& paths = p->picturePaths;
        if (std::find(paths.begin(), paths.end(), req.path) != paths.end()) c = picture(req.path);
      }
    }
  } else if (kind == Kind::Avatar) {
    c = notFound();
    for (int a = 0; a < catalog_.options().authors; a++) {
      if (catalog_.AuthorAt(a).avatarPath == req.path) c = picture(req.path);
    }
  } else if (kind == Kind::Firmware) {
    // /files/firmware/<id>/<revisionId>.bin: the current revision only.
    c = notFound();
    int64_t id = 0;
    if (std::sscanf(req.path.c_str(), "/files/firmware/%ld/", &id) == 1) {
      auto p = catalog_.ByID(id, State());
      // The path must equal the current revision's URL, so the URL of an earlier revision gives
      // 404.
      if (p && p->firmware.present && p->firmware.url == req.path) {
        auto image = std::make_shared<FirmwareImage>(p->firmware.seed, p->firmware.size);
        c = Content{200, "application/octet-stream", "", image->size(),
                    [image](int64_t offset, char* out, size_t n) { image->read(offset, out, n); }};
      }
    }
  } else {
    c = notFound();
  }
  // Overrides the status of any body built above, so a huge page can also carry, say, 500.
  if (fault && fault->status != 0) c.status = fault->status;

  res.status = c.status;
  if (fault && fault->retryAfter) res.set_header("Retry-After", *fault->retryAfter);
  int64_t length = c.size();
  // With a length of 1000 and cutAfter 300, stopAt is 300; hangAfter lowers it the same way and
  // also makes the answer hang there.
  int64_t stopAt = length;
  bool hang = false;
  if (fault && fault->cutAfter >= 0) stopAt = std::min(stopAt, fault->cutAfter);
  if (fault && fault->hangAfter >= 0) {
    stopAt = std::min(stopAt, fault->hangAfter);
    hang = true;
  }
  // Only a whole string body goes out in one piece; streamed or cut bodies take the provider
  // below.
  if (!c.read && stopAt == length) {
    res.set_content(std::move(c.body), c.type);
    return;
  }
  auto content = std::make_shared<Content>(std::move(c));
  // The declared length stays the full body length even when stopAt is lower, so a cut or hung
  // answer is shorter than its Content-Length.
  res.set_content_provider(static_cast<size_t>(length), content->type,
                           [this, content, stopAt, hang](size_t offset, size_t n, httplib::DataSink& sink) {
                             auto at = static_cast<int64_t>(offset);
                             // Returning false ends the answer and the connection; with hang it
                             // first waits until the client leaves or the site stops.
                             if (at >= stopAt) {
                               if (hang) hangUntil([&sink] { return sink.is_writable(); });
                               return false;
                             }
                             // Each piece is capped by what the library asks for, what remains
                             // before stopAt, and 64 KiB.
                             size_t take = static_cast<size_t>(std::min<int64_t>({static_cast<int64_t>(n), stopAt - at, 1 << 16}));
                             std::string buf(take, '\0');
                             content->copy(at, buf.data(), take);
                             return sink.write(buf.data(), take);
                           });
}

}  // namespace community

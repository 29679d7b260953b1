/*
 * Runs each GET on an easy handle inside a multi handle of its own. The handle is taken from an
 * idle pool and given back afterwards, so its connections can be reused. A Share object lets all
 * handles share DNS answers and TLS sessions, with one mutex per kind of lock. During a transfer,
 * an Exchange asks the connect rule before each socket. It learns the status at the first body
 * bytes and passes body chunks to the sink only for a 200. The outcome is then decided in order:
 * sink error, cancellation, HTTP status, refused connection, and last curl's own reason.
 */
#include "syncer/site/transport.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <stop_token>

#include "syncer/site/errors.h"
#include "syncer/site/http_error.h"
#include "syncer/site/retry.h"
#include "util/format.h"

namespace syncer {

namespace {

// Idle handles beyond this are closed instead of kept.
constexpr size_t maxIdle = 32;

// curl_global_init must run once before any handle exists, and call_once keeps this true when
// Transports are built on several threads.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct Transport::Share {
  CURLSH* sh = nullptr;
  // Holds one mutex per curl_lock_data value; curl calls lock and unlock around each shared
  // structure it touches.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() {
    sh = curl_share_init();
    if (!sh) return;
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    // Only DNS answers and TLS sessions are shared; connections stay in each handle's own multi.
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    if (sh) curl_share_cleanup(sh);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // The modulo keeps any lock kind inside the array.
    static_cast<Share*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

// One easy handle inside a multi handle of its own: the multi's poll can be woken by a
// cancellation at any moment, and its connection cache keeps the connection for the next
// request made with this handle.
struct Transport::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  // Either pointer may be null if its init failed; get checks both before any use.
  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

struct Transport::Resolve {
  curl_slist* list = nullptr;
  explicit Resolve(const std::vector<std::string>& entries) {
    for (const auto& e : entries) {
      // A failed append returns null; keeping the old list then loses only that entry.
      if (curl_slist* next = curl_slist_append(list, e.c_str())) list = next;
    }
  }
  ~Resolve() { curl_slist_free_all(list); }
  Resolve(const Resolve&) = delete;
  Resolve& operator=(const Resolve&) = delete;
};

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), rule_(options_.origin, environmentProxy()) {
  globalInit();
  // Resolve and Share live as long as the Transport, and every request made in get refers to both.
  resolve_ = std::make_unique<Resolve>(options_.resolve);
  share_ = std::make_unique<Share>();
}

Transport::~Transport() {
  // Handles use the share; they go first.
  idle_.clear();
}

std::unique_ptr<Transport::Handle> Transport::take() const {
  {
    std::lock_guard g(idleMu_);
    // Takes the most recently returned handle. With none idle, a new one is made after the lock is
    // released.
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void Transport::giveBack(std::unique_ptr<Handle> h) const {
  std::lock_guard g(idleMu_);
  // Past maxIdle the handle is not kept: it is destroyed when h goes out of scope, and its
  // connections close with it.
  if (idle_.size() < maxIdle) idle_.push_back(std::move(h));
}

namespace {

// What one exchange learns while curl runs it.
struct Exchange {
  CURL* easy;
  const BodySink& sink;
  const connectRule& rule;
  bool statusChecked = false;
  bool refused = false;  // the status was not 200: the body was not wanted
  std::optional<util::Error> sinkError;
  std::optional<std::string> connectRefused;  // why the rule refused a connection

  // Asks the rule before every connection, with the URL and redirect count of the hop that
  // wants it. A refused address gives no socket; curl then tries the next address, if any.
  static curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* a) {
    auto* x = static_cast<Exchange*>(user);
    // Only sockets that connect to a peer are checked against the rule; sockets for any other
    // purpose are opened without asking.
    if (purpose == CURLSOCKTYPE_IPCXN) {
      char* url = nullptr;
      long redirects = 0;
      curl_easy_getinfo(x->easy, CURLINFO_EFFECTIVE_URL, &url);
      curl_easy_getinfo(x->easy, CURLINFO_REDIRECT_COUNT, &redirects);
      if (auto why = x->rule.refuse(url ? url : "", redirects, &a->addr)) {
        x->connectRefused = std::move(why);
        return CURL_SOCKET_BAD;
      }
    }
    // SOCK_CLOEXEC keeps the socket from passing into programs started with exec.
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  }

  static size_t write(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t bytes = size * n;
    // The first call comes once the headers are in, so the status is known. Returning 0 for a
    // non-200 makes curl stop with CURLE_WRITE_ERROR, and no body byte reaches the sink.
    if (!x->statusChecked) {
      x->statusChecked = true;
      long status = 0;
      curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) {
        x->refused = true;
        return 0;
      }
    }
    if (bytes == 0) return 0;
    auto st = x->sink(std::string_view(data, bytes));
    if (!st) {
      x->sinkError = std::move(st).error();
      return 0;
    }
    return bytes;
  }
};

std::string retryAfterHeader(CURL* easy) {
  struct curl_header* h = nullptr;
  // Reads the last Retry-After header of the final request. When it is missing the result is an
  // empty string, which parseRetryAfter reads as no wait.
  if (curl_easy_header(easy, "Retry-After", 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h || !h->value) return {};
  return h->value;
}

// The poll wait: at most a second, and never past the context's deadline.
int pollMillis(const util::Context& ctx) {
  using namespace std::chrono;
  auto deadline = ctx.Deadline();
  if (!deadline) return 1000;
  // The added millisecond rounds up, so the poll does not wake just short of the deadline. For
  // example, 400 ms left gives 401, more than a second gives 1000, and a past deadline gives 0.
  auto left = duration_cast<milliseconds>(*deadline - util::Context::Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
}

}  // namespace

util::Status Transport::get(const util::Context& ctx, const std::string& url, const BodySink& sink) const {
  auto fail = [&](std::string_view reason) {
    return util::Fail(util::Error::New(fmt::format("GET {}: {}", util::Quote(url), reason)));
  };
  // An already ended context fails before any handle is taken.
  if (auto err = ctx.Err()) return util::Fail(util::Error::Wrap(fmt::format("GET {}", util::Quote(url)), *err));
  auto h = take();
  if (!h->multi || !h->easy || !share_->sh) return fail("cannot set up the HTTP client");

  CURL* e = h->easy;
  // The reset clears every option of the previous request, while the handle keeps its open
  // connections.
  curl_easy_reset(e);
  h->errbuf[0] = '\0';
  // x lives on this frame until the transfer leaves the multi, because curl calls back into it
  // through WRITEDATA and OPENSOCKETDATA.
  Exchange x{e, sink, rule_};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, options_.userAgent.c_str());
  // Only http and https are allowed, both for the first request and for every redirect.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  // NOSIGNAL keeps curl from using signals for its timeouts while requests run on many threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share_->sh);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf.data());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::openSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
  if (resolve_->list) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_->list);
  if (!options_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());

  CURLM* m = h->multi;
  if (curl_multi_add_handle(m, e) != CURLM_OK) return fail("cannot start the request");
  std::optional<CURLcode> result;
  bool cancelled = false;
  {
    // A cancellation wakes the poll at once instead of at its next turn.
    std::stop_callback wake(ctx.CancelToken(), [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, e);
        return fail(curl_multi_strerror(mc));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        // Only the DONE message for this easy handle sets the result, and it is the only handle in
        // this multi.
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
      if (result) break;
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      // Waits for socket activity, a wakeup or pollMillis, whichever comes first; ctx is checked
      // again right after.
      curl_multi_poll(m, nullptr, 0, pollMillis(ctx), nullptr);
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
    }
  }
  // Removed before any info is read or the handle is given back, so the next user finds the multi
  // empty.
  curl_multi_remove_handle(m, e);

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  std::string retryAfter = retryAfterHeader(e);
  // The error buffer's text is preferred because it holds curl's detail; otherwise the message for
  // the result code is used. It is only reported when nothing earlier decides the outcome.
  std::string reason = h->errbuf[0] ? std::string(h->errbuf.data()) : std::string(result ? curl_easy_strerror(*result) : "");
  giveBack(std::move(h));

  // A sink error comes back unchanged, ahead of cancellation and status.
  if (x.sinkError) return util::Fail(std::move(*x.sinkError));
  if (cancelled) {
    return util::Fail(util::Error::Wrap(fmt::format("GET {}", util::Quote(url)), *ctx.Err()));
  }
  // A write error caused by the status check counts as a finished exchange, so it becomes an
  // HTTPError on the next line.
  if (*result == CURLE_OK || (*result == CURLE_WRITE_ERROR && x.refused)) {
    // The Retry-After is capped at kLongestRetryAfter; for example, a header of 7200 seconds gives
    // one hour.
    if (status != 200) return util::Fail(httpError({static_cast<int>(status), url, std::min(parseRetryAfter(retryAfter), kLongestRetryAfter)}));
    return {};
  }
  // Refused the same way whatever listens there, and never tried again: the site learns
  // nothing of the address.
  if (x.connectRefused) {
    return util::Fail(permanent(
        util::Error::Wrapped(fmt::format("GET {}: {}", util::Quote(url), *x.connectRefused), ErrRefusedConnection)));
  }
  // Any other failure carries curl's reason and is not marked permanent, so retryLoop may try
  // again.
  return fail(reason);
}

}  // namespace syncer

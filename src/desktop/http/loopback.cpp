#include "desktop/http/loopback.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "desktop/http/deadlines.h"
#include "platform/fd.h"
#include "platform/open_files.h"
#include "platform/peer_owner.h"
#include "util/log.h"

namespace desktop {

namespace {

using namespace std::chrono_literals;

// The whole request header must arrive within this, counted from the connection's start.
constexpr auto kHeaderDeadline = 5s;
// On a kept-alive connection, the next request's whole header, counted from the previous answer:
// longer, because waiting idle is part of it, and a client about to reuse the connection must
// rarely meet it closing (a client that finds it closed as it sends may report a failure).
constexpr auto kNextHeaderDeadline = 30s;
// The whole body, counted from the end of its header.
constexpr auto kBodyDeadline = 30s;
// No progress either way for this long ends a connection: also a client that stops reading an
// answer.
constexpr unsigned kIdleSeconds = 30;
// Connections held at once. Each one costs a descriptor and a little memory, no thread.
constexpr unsigned kMaxConnections = 4096;
// Descriptors left for everything else the program opens.
constexpr uint64_t kSpareFiles = 256;
// Per connection, for its request header among others: a longer header is answered 431.
constexpr size_t kConnectionMemory = 32 * 1024;
// Bytes read from a body source per write to the connection.
constexpr size_t kChunk = 64 * 1024;

// One request on its way through: its raw target, then its body.
struct Exchange {
  std::string target;
  bool headerDone = false;
  std::string body;
  bool cut = false;
};

// The library's own complaints, at most a few a second: a flood of bad requests would otherwise
// flood the log.
void logLimited(const char* text) {
  static std::mutex mu;
  static std::chrono::steady_clock::time_point window;
  static int inWindow = 0;
  static int dropped = 0;
  std::lock_guard lock(mu);
  auto now = std::chrono::steady_clock::now();
  if (now - window > 1s) {
    if (dropped > 0) util::Logf("listener: {} more messages dropped", dropped);
    window = now;
    inWindow = 0;
    dropped = 0;
  }
  if (++inWindow > 5) {
    ++dropped;
    return;
  }
  std::string_view t(text);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  util::Logf("listener: {}", t);
}

void libraryLog(void*, const char* format, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, format, ap);
  logLimited(buf);
}

ssize_t readSource(void* cls, uint64_t, char* buf, size_t max) {
  auto n = static_cast<BodySource*>(cls)->Read(std::span<char>(buf, max));
  if (!n || *n == 0) {
    util::Logf("response cut short: {}", n ? "the body ended early" : n.error().Message());
    return MHD_CONTENT_READER_END_WITH_ERROR;  // the connection is dropped: a short body never passes as whole
  }
  return static_cast<ssize_t>(*n);
}

void freeSource(void* cls) { std::unique_ptr<BodySource> owned(static_cast<BodySource*>(cls)); }

// HEAD: the headers of the body a GET would carry, its length included, and no body.
ssize_t neverRead(void*, uint64_t, char*, size_t) { return MHD_CONTENT_READER_END_WITH_ERROR; }

uint64_t declaredLength(const Response& res) {
  std::string v = res.headers.Get("Content-Length");
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) || v.size() > 18) {
    return 0;
  }
  return std::stoull(v);
}

MHD_Response* toLibrary(Response& res, bool head) {
  std::unique_ptr<BodySource> stream = std::move(res.stream);
  MHD_Response* out;
  if (head) {
    uint64_t size = stream ? stream->Size() : !res.body.empty() ? res.body.size() : declaredLength(res);
    out = MHD_create_response_from_callback(size, kChunk, neverRead, nullptr, nullptr);
  } else if (stream && stream->Size() > 0) {
    uint64_t size = stream->Size();
    std::optional<std::string_view> inPlace = stream->InPlace();
    BodySource* source = stream.release();  // the library owns it from here, and frees it
    if (inPlace) {
      // Sent straight from where it lies, in writes as large as the socket takes.
      out = MHD_create_response_from_buffer_with_free_callback_cls(inPlace->size(), const_cast<char*>(inPlace->data()),
                                                                   freeSource, source);
    } else {
      out = MHD_create_response_from_callback(size, kChunk, readSource, source, freeSource);
    }
    if (!out) freeSource(source);
  } else {
    out = MHD_create_response_from_buffer(res.body.size(), res.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (!out) return nullptr;
  for (const auto& [name, value] : res.headers.All()) {
    // The library writes the length of what it sends.
    if (EqualFold(name, "Content-Length")) continue;
    if (MHD_add_response_header(out, name.c_str(), value.c_str()) != MHD_YES) {
      logLimited(("a response header was refused: " + name).c_str());
    }
  }
  return out;
}

}  // namespace

struct Loopback::Impl {
  Handler handler;
  std::string address;
  uint16_t port = 0;
  sockaddr_in local{};
  uid_t owner = 0;
  std::unique_ptr<Deadlines> deadlines;
  MHD_Daemon* daemon = nullptr;
  std::mutex stopMu;
  bool stopped = false;

  // Another account on this machine may reach the loopback port too; only the user's own
  // programs may talk to the user's program.
  static MHD_Result acceptPolicy(void* cls, const sockaddr* addr, socklen_t len) {
    auto* self = static_cast<Impl*>(cls);
    if (addr->sa_family != AF_INET || len < sizeof(sockaddr_in)) return MHD_NO;
    auto owner = platform::LoopbackPeerOwner(*reinterpret_cast<const sockaddr_in*>(addr), self->local);
    if (!owner) {
      logLimited(("refused a connection: " + owner.error().Message()).c_str());
      return MHD_NO;
    }
    if (*owner != self->owner) {
      logLimited(("refused a connection from another account (uid " + std::to_string(*owner) + ")").c_str());
      return MHD_NO;
    }
    return MHD_YES;
  }

  static void notifyConnection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info) self->deadlines->Add(c, info->connect_fd, kHeaderDeadline);
    } else {
      // Before the library closes the socket, so the watcher never touches a reused descriptor.
      self->deadlines->Remove(c);
    }
  }

  static void* uriLog(void*, const char* uri, MHD_Connection*) {
    auto ex = std::make_unique<Exchange>();
    ex->target = uri;
    return ex.release();  // handed to the library, back in requestDone
  }

  static void requestDone(void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode code) {
    auto* self = static_cast<Impl*>(cls);
    std::unique_ptr<Exchange> ex(static_cast<Exchange*>(*state));
    *state = nullptr;
    // The next request on a kept-alive connection has its own header deadline.
    if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK) self->deadlines->Arm(c, kNextHeaderDeadline);
  }

  static MHD_Result access(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                           const char* upload, size_t* uploadSize, void** state) {
    auto* self = static_cast<Impl*>(cls);
    auto* ex = static_cast<Exchange*>(*state);
    if (!ex) {
      *state = uriLog(nullptr, url, c);
      ex = static_cast<Exchange*>(*state);
    }
    if (!ex->headerDone) {
      ex->headerDone = true;
      self->deadlines->Arm(c, kBodyDeadline);
      return MHD_YES;
    }
    if (*uploadSize > 0) {
      // Beyond what is kept the body is read and dropped: the handler learns it was cut.
      size_t room = kMaxRequestBody - ex->body.size();
      ex->body.append(upload, std::min(room, *uploadSize));
      if (*uploadSize > room) ex->cut = true;
      *uploadSize = 0;
      return MHD_YES;
    }
    self->deadlines->Disarm(c);
    Response res;
    self->serve(c, method, *ex, res);
    MHD_Response* out = toLibrary(res, std::string_view(method) == "HEAD");
    if (!out) return MHD_NO;
    MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(res.status), out);
    MHD_destroy_response(out);
    return queued;
  }

  void serve(MHD_Connection* c, const char* method, Exchange& ex, Response& res) {
    Request req(method, ex.target);
    MHD_get_connection_values(
        c, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) {
          static_cast<Request*>(cls)->headers.Add(key, value ? value : "");
          return MHD_YES;
        },
        &req);
    auto hosts = req.headers.Values("Host");
    if (hosts.size() != 1 || hosts.front() != address) return Reject(res, 403, "Invalid Host");
    req.body = ex.cut ? Body(std::move(ex.body), util::Error(ErrBodyTooLarge)) : Body(std::move(ex.body));
    try {
      handler(req, res);
    } catch (const std::exception& e) {
      util::Logf("request handler failed: {}", e.what());
      res = Response();
      Reject(res, 500, "Internal Server Error");
    } catch (...) {
      util::Logf("request handler failed");
      res = Response();
      Reject(res, 500, "Internal Server Error");
    }
  }
};

Loopback::Loopback(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Loopback::~Loopback() { Stop(); }

const std::string& Loopback::Address() const { return impl_->address; }

uint16_t Loopback::Port() const { return impl_->port; }

util::Result<std::unique_ptr<Loopback>> Loopback::Start(uint16_t port, Handler handler) {
  // Every connection holds a descriptor: a limit below the connection limit would stall accepting.
  const uint64_t files = platform::RaiseOpenFileLimit();
  const unsigned maxConnections =
      static_cast<unsigned>(std::min<uint64_t>(kMaxConnections, files > 2 * kSpareFiles ? files - kSpareFiles : files / 2));

  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->owner = ::getuid();

  // Our own listening socket, so that a failed bind reports the system's reason.
  platform::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.Get() < 0) return util::Fail(util::Errorf("listen tcp 127.0.0.1:{}: {}", port, std::strerror(errno)));
  int yes = 1;
  (void)::setsockopt(sock.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // best-effort
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock.Get(), SOMAXCONN) != 0) {
    return util::Fail(util::Errorf("listen tcp 127.0.0.1:{}: {}", port, std::strerror(errno)));
  }
  socklen_t len = sizeof impl->local;
  if (::getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&impl->local), &len) != 0) {
    return util::Fail(util::Errorf("listen tcp 127.0.0.1:{}: {}", port, std::strerror(errno)));
  }
  impl->port = ntohs(impl->local.sin_port);
  impl->address = "127.0.0.1:" + std::to_string(impl->port);

  auto deadlines = Deadlines::Start();
  if (!deadlines) return util::Fail(util::Wrapf(deadlines.error(), "listen tcp {}", impl->address));
  impl->deadlines = std::move(*deadlines);

  Impl* self = impl.get();
  // The logger must come first: options before it would complain through the library's own.
  impl->daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG, 0, &Impl::acceptPolicy, self, &Impl::access,
      self, MHD_OPTION_EXTERNAL_LOGGER, &libraryLog, nullptr, MHD_OPTION_LISTEN_SOCKET, sock.Get(),
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(kHandlerThreads), MHD_OPTION_CONNECTION_LIMIT,
      maxConnections, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kConnectionMemory, MHD_OPTION_NOTIFY_CONNECTION, &Impl::notifyConnection, self,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::requestDone, self, MHD_OPTION_URI_LOG_CALLBACK, &Impl::uriLog, self,
      MHD_OPTION_END);
  if (!impl->daemon) return util::Fail(util::Errorf("listen tcp {}: serving could not start", impl->address));
  (void)sock.Release();  // the library closes it when stopped
  return std::make_unique<Loopback>(std::move(impl));
}

void Loopback::Stop() {
  {
    std::lock_guard lock(impl_->stopMu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // Connections end, and leave the deadlines, before the deadlines go.
  MHD_stop_daemon(impl_->daemon);
  impl_->daemon = nullptr;
  impl_->deadlines.reset();
}

}  // namespace desktop

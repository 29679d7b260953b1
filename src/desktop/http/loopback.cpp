#include "desktop/http/loopback.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/http/chunked_body.h"
#include "desktop/http/deadlines.h"
#include "desktop/http/direct_answer.h"
#include "desktop/http/header_form.h"
#include "desktop/http/held_body.h"
#include "desktop/http/held_bytes.h"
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
// The most of a request header, request line included, that is answered by the handler.
constexpr size_t kMaxHeader = 32 * 1024;
// Bytes read from a body source per write to the connection.
constexpr size_t kChunk = 64 * 1024;

// One request on its way through: its raw target, then, once its header is judged, the request
// and the body kept for it. What it keeps counts against the bound for all connections until it
// lets go.
struct Exchange {
  explicit Exchange(std::string t) : target(std::move(t)) {}
  ~Exchange() { LetGo(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The body is no longer kept here.
  void LetGo() { body.reset(); }

  std::string target;
  bool judged = false;
  std::optional<Request> request;  // waiting for its body
  size_t limit = 0;                // the most of the body kept
  std::optional<uint64_t> length;  // as declared; none for a chunked body
  std::optional<HeldBody> body;
  // Set when the body is chunked in a form the library reads as lasting until the connection
  // closes: the chunks are undone here instead.
  std::optional<ChunkedBody> chunks;
  uint64_t seen = 0;  // body bytes read
  bool cut = false;   // more came than is kept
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

// Set when we answered a connection ourselves and had the library drop it: its complaint that
// follows, that the application failed, says nothing then.
thread_local bool answeredDirectly = false;

void libraryLog(void*, const char* format, va_list ap) {
  if (std::exchange(answeredDirectly, false)) return;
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

std::optional<uint64_t> decimal(std::string_view v) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

uint64_t declaredLength(const Response& res) {
  std::string v = res.headers.Get("Content-Length");
  if (v.size() > 18) return 0;
  return decimal(v).value_or(0);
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

MHD_Result collectField(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                        size_t valueSize) {
  static_cast<std::vector<FieldInBlock>*>(cls)->push_back(
      {std::string_view(key, keySize), value ? std::string_view(value, valueSize) : std::string_view(key + keySize, 0)});
  return MHD_YES;
}

}  // namespace

struct Loopback::Impl {
  Service service;
  std::string address;
  uint16_t port = 0;
  sockaddr_in local{};
  uid_t owner = 0;
  std::unique_ptr<HeldBytes> held;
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
    return std::make_unique<Exchange>(uri).release();  // handed to the library, back in requestDone
  }

  static void requestDone(void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode code) {
    auto* self = static_cast<Impl*>(cls);
    std::unique_ptr<Exchange> ex(static_cast<Exchange*>(*state));
    *state = nullptr;
    // The next request on a kept-alive connection has its own header deadline.
    if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK) self->deadlines->Arm(c, kNextHeaderDeadline);
  }

  static MHD_Result access(void* cls, MHD_Connection* c, const char* url, const char* method, const char* version,
                           const char* upload, size_t* uploadSize, void** state) {
    auto* self = static_cast<Impl*>(cls);
    answeredDirectly = false;
    auto* ex = static_cast<Exchange*>(*state);
    if (!ex) {
      *state = uriLog(nullptr, url, c);
      ex = static_cast<Exchange*>(*state);
    }
    if (!ex->judged) {
      ex->judged = true;
      return self->judge(c, method, version, *ex);
    }
    if (*uploadSize > 0) {
      std::string_view bytes(upload, *uploadSize);
      *uploadSize = 0;
      return ex->chunks ? self->unchunk(c, *ex, bytes) : self->take(c, *ex, bytes);
    }
    // The body has ended; one undone here ends with its last chunk, never before.
    if (ex->chunks) return self->refuse(c, *ex->request, 400, "Bad Request");
    self->deadlines->Disarm(c);
    Response res = self->answer(*ex);
    return queue(c, ex->request->method, res);
  }

  // The request's header is in, and none of its body has been read.
  MHD_Result judge(MHD_Connection* c, const char* method, const char* version, Exchange& ex) {
    std::vector<FieldInBlock> fields;
    MHD_get_connection_values_n(c, MHD_HEADER_KIND, collectField, &fields);
    // The library parses the header where it arrived: the method begins the block.
    const MHD_ConnectionInfo* size = MHD_get_connection_info(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    const std::string_view block(method, size ? size->header_size : 0);
    Request req(method, ex.target);
    for (const auto& f : fields) req.headers.Add(std::string(f.name), std::string(f.value));

    if (block.size() > kMaxHeader) {
      size_t requestLine = fields.empty() ? block.size() : static_cast<size_t>(fields.front().name.data() - block.data());
      return refuse(c, req, requestLine > kMaxHeader ? 414 : 431,
                    requestLine > kMaxHeader ? "URI Too Long" : "Request Header Fields Too Large");
    }
    if (RequestHeadFault({.method = method, .target = ex.target, .version = version}, fields, block)) {
      return refuse(c, req, 400, "Bad Request");
    }
    if (UnknownTransferCoding(fields)) return refuse(c, req, 501, "Not Implemented");
    auto hosts = req.headers.Values("Host");
    if (hosts.size() != 1 || hosts.front() != address) return refuse(c, req, 403, "Invalid Host");

    const bool chunked = req.headers.Has("Transfer-Encoding");
    const std::optional<uint64_t> length = chunked ? std::nullopt : decimal(req.headers.Get("Content-Length"));
    if (!chunked && length.value_or(0) == 0) {
      // No body: the library calls again at once, and an answer then keeps the connection.
      ex.request = std::move(req);
      return MHD_YES;
    }
    const size_t limit = service.bodyLimit ? service.bodyLimit(req) : kMaxRequestBody;
    if (limit == 0) {
      // The answer does not wait for a body it would not read; the library closes the
      // connection after it, with the body unread.
      deadlines->Disarm(c);
      Response res;
      handle(req, res);
      return queue(c, req.method, res);
    }
    // Besides the body's room, the library's memory for the connection counts while it is held:
    // it reads every piece of the body there, and keeps those pages until the connection closes.
    std::optional<HeldBody> body = HeldBody::Start(*held, limit, length, kConnectionMemory);
    if (!body) return refuse(c, req, 503, "Service Unavailable");
    ex.request = std::move(req);
    ex.limit = limit;
    ex.length = length;
    ex.body.emplace(std::move(*body));
    // The library frames a body as chunked only when the coding is "chunked" exactly: with blanks
    // after it, it would read on until the connection closes.
    if (chunked && !EqualFold(ex.request->headers.Get("Transfer-Encoding"), "chunked")) ex.chunks.emplace();
    deadlines->Arm(c, kBodyDeadline);
    return MHD_YES;
  }

  // Raw bytes of a body whose chunks are undone here: its own bytes are taken as any body's, and
  // its last chunk ends it, answered at once; the library would read on until the connection
  // closes, so the connection goes with the answer.
  MHD_Result unchunk(MHD_Connection* c, Exchange& ex, std::string_view raw) {
    while (!raw.empty() && !ex.chunks->Ended() && !ex.chunks->Malformed()) {
      const std::string_view bytes = ex.chunks->Next(raw);
      if (bytes.empty()) continue;
      if (take(c, ex, bytes) != MHD_YES) return MHD_NO;  // answered already
    }
    if (ex.chunks->Malformed()) {
      ex.LetGo();
      Response res = own(400, "Bad Request");
      return answerDirectly(c, res);
    }
    if (!ex.chunks->Ended()) return MHD_YES;
    deadlines->Disarm(c);
    Response res = answer(ex);
    return answerDirectly(c, res);
  }

  // Body bytes: kept up to the limit; the first one past it ends the reading, and the handler
  // answers at once.
  MHD_Result take(MHD_Connection* c, Exchange& ex, std::string_view bytes) {
    if (ex.cut) return MHD_YES;  // a body already in whole, waiting for its end (below)
    const size_t kept = ex.seen < ex.limit ? static_cast<size_t>(ex.seen) : ex.limit;
    const size_t keep = std::min(bytes.size(), ex.limit - kept);
    if (keep > 0 && !ex.body->Keep(bytes.substr(0, keep))) {
      ex.LetGo();
      Response res = own(503, "Service Unavailable");
      return answerDirectly(c, res);
    }
    ex.seen += bytes.size();
    if (bytes.size() == keep) return MHD_YES;
    ex.cut = true;
    // Whatever the client sends after the byte past the limit stays unread; when the body is in
    // whole all the same, the answer waits for the library to see it end.
    if (ex.length && *ex.length == ex.seen) return MHD_YES;
    deadlines->Disarm(c);
    Response res = answer(ex);
    return answerDirectly(c, res);
  }

  // The handler's answer to a request whose body is in, or cut at its limit. The body goes once
  // answered.
  Response answer(Exchange& ex) {
    Request& req = *ex.request;
    CountedBytes bytes = ex.body ? ex.body->Release() : CountedBytes();
    req.body = ex.cut ? Body(std::move(bytes), util::Error(ErrBodyTooLarge)) : Body(std::move(bytes));
    Response res;
    handle(req, res);
    req.body = Body();
    ex.LetGo();
    return res;
  }

  // The handler's answer, or a 500 in its place when it failed.
  void handle(Request& req, Response& res) {
    try {
      service.handle(req, res);
      return;
    } catch (const std::exception& e) {
      util::Logf("request handler failed: {}", e.what());
    } catch (...) {
      util::Logf("request handler failed");
    }
    res = own(500, "Internal Server Error");
  }

  // An answer of the listener's own: the plain-text rejection with the service's headers.
  Response own(int status, std::string_view message) {
    Response res;
    for (const auto& [name, value] : service.headers.All()) res.headers.Set(name, value);
    Reject(res, status, message);
    return res;
  }

  // Refused before the handler sees it; the connection goes with it, along with whatever the
  // client sent after the header.
  MHD_Result refuse(MHD_Connection* c, const Request& req, int status, std::string_view message) {
    deadlines->Disarm(c);
    Response res = own(status, message);
    res.headers.Set("Connection", "close");
    return queue(c, req.method, res);
  }

  static MHD_Result queue(MHD_Connection* c, std::string_view method, Response& res) {
    MHD_Response* out = toLibrary(res, method == "HEAD");
    if (!out) return MHD_NO;
    MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(res.status), out);
    MHD_destroy_response(out);
    return queued;
  }

  // The library takes no answer in the middle of a body: the answer goes straight to the socket,
  // and the library then drops the connection, leaving the rest of the body unread.
  static MHD_Result answerDirectly(MHD_Connection* c, Response& res) {
    const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned>(res.status));
    auto bytes = DirectAnswer(res, reason ? reason : "");
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (bytes && info) {
      std::string_view left = *bytes;
      while (!left.empty()) {
        ssize_t n = ::send(info->connect_fd, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          logLimited("an answer sent in the middle of a request body was cut short");
          break;
        }
        left.remove_prefix(static_cast<size_t>(n));
      }
    }
    answeredDirectly = true;
    return MHD_NO;
  }
};

Loopback::Loopback(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Loopback::~Loopback() { Stop(); }

const std::string& Loopback::Address() const { return impl_->address; }

uint16_t Loopback::Port() const { return impl_->port; }

util::Result<std::unique_ptr<Loopback>> Loopback::Start(uint16_t port, Service service) {
  // Every connection holds a descriptor: a limit below the connection limit would stall accepting.
  const uint64_t files = platform::RaiseOpenFileLimit();
  const unsigned maxConnections =
      static_cast<unsigned>(std::min<uint64_t>(kMaxConnections, files > 2 * kSpareFiles ? files - kSpareFiles : files / 2));

  auto impl = std::make_unique<Impl>();
  impl->held = std::make_unique<HeldBytes>(service.maxHeldBodies);
  impl->service = std::move(service);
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

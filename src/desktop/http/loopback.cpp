#include "desktop/http/loopback.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "util/log.h"
#include "util/start_thread.h"

namespace desktop {

namespace {

// The library's read time-out bounds every single read of a connection, not the request header
// as a whole: the header must keep arriving with no pause of 5 s, and so must a body.
constexpr time_t kReadTimeoutSeconds = 5;
// Waiting for the next request on a kept-alive connection is waiting for its header.
constexpr time_t kIdleTimeoutSeconds = 5;
// The library has no "never" for writes; a client that stops reading for an hour is gone.
constexpr time_t kWriteTimeoutSeconds = 3600;
// Bytes read from a file per write to the connection.
constexpr size_t kChunk = 64 * 1024;

// Fields the library adds to every request it parses; no client sent them.
constexpr std::array<std::string_view, 4> kLibraryFields = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

// One thread per connection, started when every thread is busy, up to a maximum; beyond it
// connections wait in line. The library owns the queue and calls shutdown before deleting it.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max) : max_(max) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
      if (jobs_.size() > idle_ && threads_.size() < max_) {
        std::jthread thread;
        // A refused thread must not end the program: the connection waits for a running one.
        if (auto st = util::StartThread(thread, [this] { work(); }); !st) {
          util::Logf("loopback: connection thread: {}", st.error().Message());
        } else {
          threads_.push_back(std::move(thread));
        }
      }
    }
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      // Connections accepted before the stop are still handed back to the library, which
      // closes them.
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::jthread> threads_;  // only the accepting thread adds, only shutdown joins
  size_t idle_ = 0;
  bool stopping_ = false;
};

bool carriesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool libraryField(std::string_view name) {
  for (auto f : kLibraryFields) {
    if (name == f) return true;
  }
  return false;
}

// Reads the body through the library, keeping at most Loopback::kMaxRequestBody bytes.
Body readBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  // A request with neither a length nor chunked coding has no body; the library would instead
  // read until the client closes the connection.
  if (!req.has_header("Content-Length") && !EqualFold(req.get_header_value("Transfer-Encoding"), "chunked")) {
    return Body();
  }
  std::string bytes;
  bool cut = false;
  bool ok = reader([&](const char* data, size_t n) {
    size_t room = Loopback::kMaxRequestBody - bytes.size();
    if (n > room) {
      bytes.append(data, room);
      cut = true;
      return false;
    }
    bytes.append(data, n);
    return true;
  });
  // 413: the library found a Content-Length above its payload limit and skipped the body.
  if (cut || res.status == 413) return Body(std::move(bytes), util::Error(ErrBodyTooLarge));
  if (!ok) return Body(std::move(bytes), util::Error::New("reading the request body failed"));
  return Body(std::move(bytes));
}

Request toRequest(const httplib::Request& in, Body body) {
  Request out(in.method, in.target);
  for (const auto& [name, value] : in.headers) {
    if (!libraryField(name)) out.headers.Add(name, value);
  }
  out.body = std::move(body);
  return out;
}

// While writing the response the library acts on the request's ranges (it would cut the body a
// second time) and on its Accept-Encoding (it would compress what was sent as is). The handler
// has answered both already, so the library must see neither. The request is the library's
// own non-const object, handed to handlers as const.
void disarm(const httplib::Request& req) {
  auto& r = const_cast<httplib::Request&>(req);
  r.ranges.clear();
  r.headers.erase("Accept-Encoding");
}

void toLibrary(Response&& in, httplib::Response& out) {
  out.status = in.status;
  std::shared_ptr<BodySource> stream = std::move(in.stream);
  if (stream && stream->Size() == 0) stream.reset();
  bool hasBody = stream || !in.body.empty();
  std::string type;
  for (const auto& [name, value] : in.headers.All()) {
    // The library writes the length of the body it sends; a body-less answer (HEAD, 304) keeps
    // the handler's.
    if (hasBody && EqualFold(name, "Content-Length")) continue;
    if (stream && EqualFold(name, "Content-Type")) {
      type = value;
      continue;
    }
    out.set_header(name, value);
  }
  if (!stream) {
    out.body = std::move(in.body);
    return;
  }
  // The library asks for the bytes in order, so the stream's own position is the offset.
  auto buf = std::make_shared<std::vector<char>>(kChunk);
  out.set_content_provider(
      stream->Size(), type, [stream, buf](size_t, size_t length, httplib::DataSink& sink) {
        auto n = stream->Read(std::span<char>(buf->data(), std::min(buf->size(), length)));
        if (!n || *n == 0) {
          util::Logf("response cut short: {}", n ? "the body ended early" : n.error().Message());
          return false;  // the library then drops the connection: a short body never passes as whole
        }
        return sink.write(buf->data(), *n);
      });
  if (type.empty()) out.headers.erase("Content-Type");
}

}  // namespace

struct Loopback::Impl {
  Handler handler;
  std::string address;
  uint16_t port = 0;
  httplib::Server server;
  int listenSocket = -1;
  std::jthread thread;
  std::atomic<bool> finished{false};
  std::mutex stopMu;
  bool stopped = false;

  bool hostAllowed(const httplib::Request& req) const {
    return req.get_header_value_count("Host") == 1 && req.get_header_value("Host") == address;
  }

  void serve(const httplib::Request& lreq, httplib::Response& lres, Body body) {
    Response res;
    if (!hostAllowed(lreq)) {
      Reject(res, 403, "Invalid Host");
    } else {
      Request req = toRequest(lreq, std::move(body));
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
    disarm(lreq);
    toLibrary(std::move(res), lres);
  }
};

Loopback::Loopback(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Loopback::~Loopback() { Stop(); }

const std::string& Loopback::Address() const { return impl_->address; }

uint16_t Loopback::Port() const { return impl_->port; }

util::Result<std::unique_ptr<Loopback>> Loopback::Start(uint16_t port, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  Impl* self = impl.get();
  httplib::Server& s = impl->server;

  // Address reuse only: the library's default would also set SO_REUSEPORT, letting a second
  // listener share the port silently instead of failing to bind.
  s.set_socket_options([self](int sock) {
    int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // best-effort
    self->listenSocket = sock;
  });
  s.set_tcp_nodelay(true);
  s.set_read_timeout(kReadTimeoutSeconds, 0);
  s.set_keep_alive_timeout(kIdleTimeoutSeconds);
  s.set_write_timeout(kWriteTimeoutSeconds, 0);
  s.set_payload_max_length(kMaxRequestBody);
  s.new_task_queue = [] {
    return std::make_unique<ConnectionThreads>(kMaxThreads).release();  // the library deletes it
  };
  // Methods without a body are answered here, before the library would route them; the others
  // go to the routes below, which read the body first.
  s.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    if (carriesBody(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    self->serve(req, res, Body());
    return httplib::Server::HandlerResponse::Handled;
  });
  auto withBody = [self](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Body body = readBody(req, res, reader);
    self->serve(req, res, std::move(body));
  };
  // Every path, a decoded line feed or NUL included.
  const std::string any = "[\\s\\S]*";
  s.Post(any, withBody);
  s.Put(any, withBody);
  s.Patch(any, withBody);
  s.Delete(any, withBody);

  // The library reports a failed bind as a bare false; the system's reason is still in errno.
  errno = 0;
  if (port == 0) {
    int bound = s.bind_to_any_port("127.0.0.1");
    if (bound > 0) impl->port = static_cast<uint16_t>(bound);
  } else if (s.bind_to_port("127.0.0.1", port)) {
    impl->port = port;
  }
  if (impl->port == 0) {
    int err = errno;
    return util::Fail(util::Errorf("listen tcp 127.0.0.1:{}: {}", port, err ? std::strerror(err) : "cannot bind"));
  }
  impl->address = "127.0.0.1:" + std::to_string(impl->port);
  // The library listens with a backlog of 5: a burst of new connections (a page opening its
  // pictures, many tabs polling) would see refused handshakes retried a second later.
  // Listening again on the bound socket only lengthens its queue.
  (void)::listen(impl->listenSocket, SOMAXCONN);  // best-effort

  auto started = util::StartThread(impl->thread, [self] {
    bool ok = self->server.listen_after_bind();
    bool stopping;
    {
      std::lock_guard lock(self->stopMu);
      stopping = self->stopped;
    }
    if (!ok && !stopping) util::Logf("the UI listener on {} stopped accepting connections", self->address);
    self->finished = true;
  });
  if (!started) return util::Fail(util::Wrapf(started.error(), "listen tcp {}", impl->address));
  // A stop before the library marks itself running would be lost, so wait for that mark.
  while (!s.is_running() && !self->finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (self->finished) {
    impl->thread.join();
    return util::Fail(util::Errorf("listen tcp {}: serving could not start", impl->address));
  }
  return std::make_unique<Loopback>(std::move(impl));
}

void Loopback::Stop() {
  {
    std::lock_guard lock(impl_->stopMu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace desktop

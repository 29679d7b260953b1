#pragma once
// The loopback listener: HTTP/1.1 on 127.0.0.1 for an ordinary browser, answering every request
// through the program's own handler after checking the Host header. Event-driven: a connection
// costs a descriptor and a little memory, never a thread, so connections that hold back
// (silent, dribbling, not reading) cannot starve the others.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "desktop/http/message.h"
#include "util/error.h"

namespace desktop {

class Loopback {
 public:
  using Handler = std::function<void(Request&, Response&)>;

  // The most of a request body that is kept unless the service says otherwise. Past what is
  // kept nothing more is read: reading past it fails with ErrBodyTooLarge, and the answer goes
  // out at once, closing the connection.
  static constexpr size_t kMaxRequestBody = 2 << 20;
  // The memory held for bodies across all connections at once, unless the service says
  // otherwise: each body is kept in one buffer, and all of its room counts, used or not, from
  // before the buffer is made until it is freed (while one grows, the old beside the new); and
  // while a connection holds a body, its connection memory counts too.
  static constexpr size_t kMaxHeldBodies = 64 << 20;
  // What the listener library may hold for a connection, its request header among others. Well
  // above the 32 KiB a header may take, so that a header past that limit still arrives whole and
  // gets the listener's own answer; the library answers by itself only a header past this.
  static constexpr size_t kConnectionMemory = 128 << 10;
  // Threads that read, answer and write every connection between them, however many there are;
  // the handler runs on them, so this many requests are handled at once.
  static constexpr int kHandlerThreads = 8;

  // What the listener serves.
  struct Service {
    Handler handle;
    // The most of a request's body the handler reads, judged from the request as soon as its
    // header is in (its body still empty). 0: the body is never read, and the handler answers
    // at once. Absent: kMaxRequestBody for every request.
    std::function<size_t(const Request&)> bodyLimit;
    // Set on the answers the listener makes itself, as the handler sets them on its own
    // (besides a content type and nosniff, which every such answer has).
    Headers headers;
    size_t maxHeldBodies = kMaxHeldBodies;
  };

  // Listens on 127.0.0.1:port (0: a free port) and serves on threads of its own until
  // stopped. Only connections from programs of the same user are accepted (on Linux).
  //
  // As soon as a request's header is in, before any of its body is read:
  // - a header above 32 KiB is answered 431 (414 when its request line alone is);
  // - a request head of a form that no client sends (a control byte, a bare CR among them, in
  //   the request line; a field name that is not a token; a NUL or a bare CR in a value;
  //   Content-Length with Transfer-Encoding; differing Content-Length values) is answered 400
  //   "Bad Request";
  // - a Transfer-Encoding other than "chunked" (blanks around it aside) is answered 501 "Not
  //   Implemented";
  // - a Host header other than Address() exactly is answered 403 "Invalid Host";
  // these are the listener's own answers, and the handler never sees the request. Otherwise the
  // body is read up to the service's limit for it, and the handler answers. A body whose room,
  // or whose connection's memory, would take what is held for all connections past the service's
  // bound is answered 503. After an answer sent while part of the body is unread, the connection
  // is closed.
  //
  // The whole request header must come within 5 s of connecting (30 s of the previous answer on
  // a kept-alive connection) and a body within 30 s after it.
  static util::Result<std::unique_ptr<Loopback>> Start(uint16_t port, Service service);
  static util::Result<std::unique_ptr<Loopback>> Start(uint16_t port, Handler handler) {
    return Start(port, Service{.handle = std::move(handler)});
  }

  ~Loopback();  // stops
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  // "127.0.0.1:<port>" with the port actually bound.
  const std::string& Address() const;
  uint16_t Port() const;

  // Stops listening and waits for the requests in progress to end. Idempotent.
  void Stop();

  struct Impl;
  explicit Loopback(std::unique_ptr<Impl> impl);  // through Start, the only maker of an Impl

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop

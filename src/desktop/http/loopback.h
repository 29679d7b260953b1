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

  // The most of a request body that is kept. A longer body is read and dropped past the cut:
  // reading past the cut fails with ErrBodyTooLarge. Above any limit a handler sets, so that
  // its limit is what trips.
  static constexpr size_t kMaxRequestBody = 2 << 20;
  // Threads that read, answer and write every connection between them, however many there are;
  // the handler runs on them, so this many requests are handled at once.
  static constexpr int kHandlerThreads = 8;

  // Listens on 127.0.0.1:port (0: a free port) and serves on threads of its own until
  // stopped. Only connections from programs of the same user are accepted (on Linux). A request
  // whose Host header is not Address() exactly is answered 403 "Invalid Host" and never
  // reaches the handler. The whole request header must come within 5 s of connecting (30 s of
  // the previous answer on a kept-alive connection) and a body within 30 s after it; a header
  // beyond 32 KiB is answered 431.
  static util::Result<std::unique_ptr<Loopback>> Start(uint16_t port, Handler handler);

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

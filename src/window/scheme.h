#pragma once
// The web view's own origin, "ovelio://app": every request of the page reaches the program's
// request handler in-process (no listener), with the handler's own headers, token check and
// content security policy, as a browser would receive them over HTTP.
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/http/message.h"
#include "window/origin.h"
#include "window/request_threads.h"
#include "window/served.h"
#include "window/shell.h"

namespace window {

class Scheme {
 public:
  // Registers the scheme on the context, as secure and allowed to share its resources with
  // itself (a "local" scheme would make the page's own fetches cross-origin). The context must
  // not outlive this object.
  Scheme(WebKitWebContext* context, RequestHandler handler);
  Scheme(const Scheme&) = delete;
  Scheme& operator=(const Scheme&) = delete;

  // Called on the main thread after each answer; set before the first request.
  void OnServed(ServedHook hook) { served_ = std::move(hook); }

  // The most of a request body that is kept; reading past it fails with ErrBodyTooLarge.
  static constexpr size_t kMaxRequestBody = 2 << 20;
  static constexpr size_t kMaxThreads = 32;

 private:
  static void onRequest(WebKitURISchemeRequest* request, gpointer self);
  void accept(WebKitURISchemeRequest* request);

  RequestHandler handler_;
  ServedHook served_;
  RequestThreads threads_{kMaxThreads};  // last: joined before the rest goes
};

}  // namespace window

#include "window/scheme.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/log.h"
#include "window/answer.h"
#include "window/gobject.h"
#include "window/main_thread.h"

namespace window {

namespace {

using SchemeRequest = GRef<WebKitURISchemeRequest>;

void addHeader(const char* name, const char* value, gpointer headers) {
  static_cast<desktop::Headers*>(headers)->Add(name, value);
}

// The body the page sent, at most Scheme::kMaxRequestBody bytes of it. The web view holds a
// request's body in memory, so reading it here does not hold up the main thread.
desktop::Body readBody(WebKitURISchemeRequest* request) {
  auto stream = GRef<GInputStream>::Take(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return desktop::Body();
  std::string bytes(Scheme::kMaxRequestBody + 1, '\0');
  gsize got = 0;
  GError* raw = nullptr;
  bool ok = g_input_stream_read_all(stream.get(), bytes.data(), bytes.size(), &got, nullptr, &raw);
  GErrorPtr err(raw);
  bytes.resize(got);
  if (!ok) {
    return desktop::Body(std::move(bytes), util::Error::New("reading the request body failed: " +
                                                            Message(err.get(), "unknown error")));
  }
  if (bytes.size() > Scheme::kMaxRequestBody) {
    bytes.resize(Scheme::kMaxRequestBody);
    return desktop::Body(std::move(bytes), util::Error(desktop::ErrBodyTooLarge));
  }
  return desktop::Body(std::move(bytes));
}

desktop::Request toRequest(WebKitURISchemeRequest* request, const std::string& target) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  desktop::Request out(method ? method : "GET", target);
  if (auto* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(headers, addHeader, &out.headers);
  }
  out.body = readBody(request);
  return out;
}

void finishError(WebKitURISchemeRequest* request, const std::string& message) {
  GErrorPtr err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message.c_str()));
  webkit_uri_scheme_request_finish_error(request, err.get());
}

// Hands the answer to the web view (main thread). The stream keeps the answer, and with it the
// bytes, alive until the web view lets go of it.
void finish(WebKitURISchemeRequest* request, const desktop::Request& req, Answer& answer, const ServedHook& served) {
  if (answer.cut) {
    // A short body must never pass for a whole one: the page's request fails instead.
    util::Logf("response cut short: {}", answer.cut->Message());
    finishError(request, answer.cut->Message());
    return;
  }
  bool head = req.method == "HEAD";
  if (head) answer.DropBody();
  auto owned = std::make_unique<Answer>(std::move(answer));
  const auto& res = owned->response;
  const std::string_view body = owned->Bytes();
  GBytes* bytes = g_bytes_new_with_free_func(body.data(), body.size(),
                                             [](gpointer a) { std::unique_ptr<Answer>(static_cast<Answer*>(a)); },
                                             owned.release());
  auto stream = GRef<GInputStream>::Take(g_memory_input_stream_new_from_bytes(bytes));
  auto response = GRef<WebKitURISchemeResponse>::Take(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(res.status), nullptr);

  // The type goes both ways: the header alone lets the web view guess from the path, and the
  // type alone (with nosniff) keeps a script from running.
  std::string type = res.headers.Get("Content-Type");
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : res.headers.All()) {
    // The length is that of the bytes handed over; a HEAD answer keeps the one it describes.
    if (!head && desktop::EqualFold(name, "Content-Length")) continue;
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (!head) soup_message_headers_replace(headers, "Content-Length", std::to_string(g_bytes_get_size(bytes)).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes them
  webkit_uri_scheme_request_finish_with_response(request, response.get());

  if (served) {
    auto size = g_bytes_get_size(bytes);
    served(Served{.request = req,
                  .status = res.status,
                  .body = std::string_view(static_cast<const char*>(g_bytes_get_data(bytes, nullptr)), size)});
  }
  g_bytes_unref(bytes);
}

}  // namespace

Scheme::Scheme(WebKitWebContext* context, RequestHandler handler) : handler_(std::move(handler)) {
  std::string name(kScheme);
  webkit_web_context_register_uri_scheme(context, name.c_str(), onRequest, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
}

void Scheme::onRequest(WebKitURISchemeRequest* request, gpointer self) { static_cast<Scheme*>(self)->accept(request); }

void Scheme::accept(WebKitURISchemeRequest* raw) {
  auto request = SchemeRequest::Share(raw);
  const char* uri = webkit_uri_scheme_request_get_uri(raw);
  auto target = OwnTarget(uri ? uri : "");
  desktop::Request req = toRequest(raw, target.value_or("/"));
  if (!target) {
    // Only the page's own origin is answered, as the loopback listener answers only its address.
    desktop::Response res;
    desktop::Reject(res, 403, "Invalid Host");
    Answer a = Complete(std::move(res));
    finish(raw, req, a, served_);
    return;
  }
  auto posted = threads_.Post([this, request = std::move(request), req = std::move(req), served = served_]() mutable {
    desktop::Response res;
    handler_(req, res);
    auto answer = std::make_shared<Answer>(Complete(std::move(res)));
    // The request is finished, and its last reference dropped, on the main thread.
    OnMainThread([request = std::move(request), req = std::move(req), answer, served = std::move(served)]() mutable {
      finish(request.get(), req, *answer, served);
    });
  });
  if (!posted) finishError(raw, posted.error().Message());
}

}  // namespace window

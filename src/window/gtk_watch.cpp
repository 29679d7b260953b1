// The GTK shell's operations for those who watch the window (the development harness).
#include "window/gtk_shell_impl.h"

namespace window {

namespace {

using Evaluated = std::function<void(util::Result<std::string>)>;

// Takes back the callback that Evaluate released into the call's user data, so the unique_ptr
// frees it on every return path.
void onEvaluated(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Evaluated> done(static_cast<Evaluated*>(data));
  GError* raw = nullptr;
  auto value = GRef<JSCValue>::Take(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw));
  GErrorPtr err(raw);
  // A null value means the call failed; the GError's message goes to done, or "no result" when
  // there is none.
  if (!value) {
    (*done)(util::Fail(util::Error::New("the script failed: " + Message(err.get(), "no result"))));
    return;
  }
  // The JSON text is a GLib string the caller frees; when none comes back, done gets the text
  // null.
  GCharPtr json(jsc_value_to_json(value.get(), 0));
  (*done)(std::string(json ? json.get() : "null"));
}

// One resize: answered by the first change of the window's size, then disconnected.
struct Resizing {
  std::function<void(int, int)> done;
  // These hold the window's size before the request, not the size asked for, so any other size
  // answers.
  int width;
  int height;
  gulong handler = 0;
};

gboolean onConfigured(GtkWidget* window, GdkEventConfigure* event, gpointer data) {
  auto* resizing = static_cast<Resizing*>(data);
  // Events at the unchanged size, such as a move, are passed over. For example, from 1280 x 860,
  // asking for 1000 x 700 is answered by the first event whose size differs, even if the window
  // settles elsewhere.
  if (event->width == resizing->width && event->height == resizing->height) return FALSE;
  // done is moved out first, because disconnecting runs dropResizing and the Resizing is gone
  // before done is called.
  auto done = std::move(resizing->done);
  g_signal_handler_disconnect(window, resizing->handler);  // frees resizing
  done(event->width, event->height);
  return FALSE;
}

// This is the handler's destroy notify: it also runs when the window is destroyed, so an
// unanswered resize is freed with it.
void dropResizing(gpointer data, GClosure*) { std::unique_ptr<Resizing>(static_cast<Resizing*>(data)); }

}  // namespace

void GtkShell::OnServed(ServedHook hook) {
  if (impl_->scheme) impl_->scheme->OnServed(std::move(hook));
}

void GtkShell::Evaluate(const std::string& body, std::function<void(util::Result<std::string>)> done) {
  // onDestroy nulls the view, so a closed window answers at once with an error.
  if (!impl_->view) {
    done(util::Fail(util::Error::New("the window is closed")));
    return;
  }
  auto hook = std::make_unique<Evaluated>(std::move(done));
  webkit_web_view_call_async_javascript_function(impl_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 onEvaluated, hook.release());
}

void GtkShell::Resize(int width, int height, std::function<void(int width, int height)> done) {
  // With no window, done is never called.
  if (!impl_->window) return;
  int current[2] = {0, 0};
  gtk_window_get_size(GTK_WINDOW(impl_->window), &current[0], &current[1]);
  auto resizing = std::make_unique<Resizing>(Resizing{.done = std::move(done), .width = current[0], .height = current[1]});
  auto* r = resizing.get();
  r->handler = g_signal_connect_data(impl_->window, "configure-event", G_CALLBACK(onConfigured), resizing.release(),
                                     dropResizing, G_CONNECT_DEFAULT);
  gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
}

void GtkShell::OnShutdown(std::function<void()> hook) { impl_->shutdownWatchers.push_back(std::move(hook)); }

}  // namespace window

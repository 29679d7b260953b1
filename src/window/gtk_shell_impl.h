#pragma once
// The GTK shell's state, shared by its sources.
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "util/log.h"
#include "window/gtk_parts.h"
#include "window/gtk_shell.h"
#include "window/main_thread.h"
#include "window/scheme.h"

namespace window {

struct GtkShell::Impl {
  const std::thread::id mainThread = std::this_thread::get_id();
  AppSettings app;
  GRef<GtkApplication> application;
  // Owned by GTK as a toplevel; null once destroyed.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<Scheme> scheme;  // before the context: the context calls into it
  GRef<WebKitWebContext> context;
  std::function<bool()> mayClose;
  std::vector<std::function<void()>> shutdownWatchers;

  bool onMainThread() const { return std::this_thread::get_id() == mainThread; }
  GtkWindow* parent() const { return window ? GTK_WINDOW(window) : nullptr; }

  // Runs step on the main thread and waits for its result; at once when already there.
  template <class T>
  util::Result<T> onMain(std::function<util::Result<T>()> step) {
    if (onMainThread()) return step();
    auto promise = std::make_shared<std::promise<util::Result<T>>>();
    auto result = promise->get_future();
    OnMainThread([promise, step = std::move(step)] { promise->set_value(step()); });
    return result.get();
  }

  static void onActivate(GApplication*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->window) gtk_window_present(GTK_WINDOW(impl->window));
  }

  static void onShutdown(GApplication*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->app.shutdown) impl->app.shutdown();
    for (auto& watch : impl->shutdownWatchers) watch();
  }

  static void onQuit(GSimpleAction*, GVariant*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->app.shouldQuit && !impl->app.shouldQuit()) return;  // dropped without a word
    g_application_quit(G_APPLICATION(impl->application.get()));
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    return impl->mayClose && !impl->mayClose() ? TRUE : FALSE;
  }

  static void onDestroy(GtkWidget*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    impl->window = nullptr;
    impl->view = nullptr;
  }

  static gboolean onWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    util::Logf("window: the web view's process ended ({})",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory or ended by the program");
    return FALSE;
  }
};

}  // namespace window

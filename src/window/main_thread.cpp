#include "window/main_thread.h"

#include <glib.h>

#include <memory>

namespace window {

namespace {

using Work = std::move_only_function<void()>;

gboolean runOnce(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

void dropWork(gpointer data) { std::unique_ptr<Work>(static_cast<Work*>(data)); }

}  // namespace

void OnMainThread(std::move_only_function<void()> fn) {
  // An idle source at the default priority: it wakes the loop from any thread, and events that
  // came first are handled first. The source owns the work and frees it once run.
  auto work = std::make_unique<Work>(std::move(fn));
  g_idle_add_full(G_PRIORITY_DEFAULT, runOnce, work.release(), dropWork);
}

}  // namespace window

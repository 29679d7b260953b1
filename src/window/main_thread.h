#pragma once
// Handing work to the main thread, where every GTK call of the window must run.
#include <functional>

namespace window {

// Queues fn to run on the main thread's event loop, after the events already waiting; callable
// from any thread. Work still queued when the loop has ended never runs (and is not freed
// before the process ends).
void OnMainThread(std::move_only_function<void()> fn);

}  // namespace window

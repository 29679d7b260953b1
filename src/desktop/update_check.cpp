// The catalog update check, started on a thread of its own.
#include <atomic>
#include <chrono>
#include <memory>

#include "desktop/server.h"

namespace desktop {

namespace {

constexpr auto kUpdateCheckLimit = std::chrono::seconds(30);

}  // namespace

void Server::CheckUpdatesInBackground() {
  auto catalog = loadIndex();
  if (!catalog) return;
  util::Context ctx = life_.WithTimeout(kUpdateCheckLimit);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(checksMu_);
  // Ended checks are joined here (at once), so the list holds only the running ones.
  std::erase_if(checks_, [](Check& c) { return c.ended->load(); });
  checks_.push_back(Check{
      .ended = ended,
      .thread = std::jthread([this, ctx, ended, index = catalog->index] {
        Sync.CheckUpdates(ctx, index.get());
        ctx.Cancel();  // releases the deadline
        ended->store(true);
      }),
  });
}

}  // namespace desktop

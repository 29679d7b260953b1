#include "desktop/update_checks.h"

#include <chrono>
#include <utility>

#include "util/start_thread.h"

namespace desktop {

namespace {

constexpr auto kUpdateCheckLimit = std::chrono::seconds(30);

}  // namespace

UpdateChecks::~UpdateChecks() {
  life_.Cancel();
  std::vector<Check> checks;
  {
    std::lock_guard lock(mu_);
    checks.swap(checks_);
  }
  for (auto& c : checks) c.thread.join();
}

util::Status UpdateChecks::Start(const std::string& dir) {
  if (dir.empty()) return {};
  Check check{.ended = std::make_shared<std::atomic<bool>>(false)};
  std::lock_guard lock(mu_);
  // Ended checks are joined here (at once), so the list holds only the running ones.
  std::erase_if(checks_, [](Check& c) { return c.ended->load(); });
  // One that waits for this folder's index checks it once read; a second would check the same.
  // One that waits for another folder's ends without a check once this one is configured.
  if (awaiting_.contains(dir)) return {};
  auto started = util::StartThread(check.thread, [this, dir, ended = check.ended] {
    // The index is waited for here, never on the caller's thread: start-up, or one that serves
    // connections.
    auto catalog = catalog_.Wait(dir, life_.CancelToken());
    {
      std::lock_guard lock(mu_);
      awaiting_.erase(dir);
    }
    if (catalog) {
      util::Context ctx = life_.WithTimeout(kUpdateCheckLimit);
      util::CancelOnExit release(ctx);  // releases the deadline
      sync_.CheckUpdates(ctx, catalog->index.get());
    }
    ended->store(true);
  });
  if (!started) return started;
  awaiting_.insert(dir);
  checks_.push_back(std::move(check));
  return {};
}

}  // namespace desktop

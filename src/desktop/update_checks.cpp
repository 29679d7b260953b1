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

util::Status UpdateChecks::Start() {
  auto catalog = catalog_.Load();
  if (!catalog) return {};
  util::Context ctx = life_.WithTimeout(kUpdateCheckLimit);
  Check check{.ended = std::make_shared<std::atomic<bool>>(false)};
  std::lock_guard lock(mu_);
  // Ended checks are joined here (at once), so the list holds only the running ones.
  std::erase_if(checks_, [](Check& c) { return c.ended->load(); });
  auto started = util::StartThread(check.thread, [this, ctx, ended = check.ended, index = catalog->index] {
    {
      util::CancelOnExit release(ctx);  // releases the deadline
      sync_.CheckUpdates(ctx, index.get());
    }
    ended->store(true);
  });
  if (!started) {
    ctx.Cancel();
    return started;
  }
  checks_.push_back(std::move(check));
  return {};
}

}  // namespace desktop

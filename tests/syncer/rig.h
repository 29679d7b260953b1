#pragma once
// A simulated community site on loopback and a client of it whose waits between attempts are
// recorded instead of slept.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "community/site.h"
#include "syncer/site/client.h"

namespace syncertest {

using namespace std::chrono_literals;

// Records every wait; ends at once. A test may ask it to cancel a context at the n-th wait, or
// to throw at every wait (a fault in the middle of a download's retries).
class Waits {
 public:
  syncer::Sleeper sleeper() {
    return [this](const util::Context& ctx, syncer::Duration d) {
      std::lock_guard g(mu_);
      waits_.push_back(d);
      if (throws_) throw std::runtime_error("scripted fault");
      if (cancelAt_ && waits_.size() == cancelAt_) {
        ctx.Cancel();
        return false;
      }
      return !ctx.Done();
    };
  }
  std::vector<syncer::Duration> taken() const {
    std::lock_guard g(mu_);
    return waits_;
  }
  void cancelAt(size_t n) { cancelAt_ = n; }
  void throwAtEachWait() {
    std::lock_guard g(mu_);
    throws_ = true;
  }
  void clear() {
    std::lock_guard g(mu_);
    waits_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<syncer::Duration> waits_;
  size_t cancelAt_ = 0;
  bool throws_ = false;
};

inline syncer::Duration secs(double s) {
  return std::chrono::duration_cast<syncer::Duration>(std::chrono::duration<double>(s));
}

class SiteTest : public ::testing::Test {
 protected:
  // Starts the site (once per test) and a client of it.
  void start(community::SiteOptions options = {}) {
    auto s = community::Site::Start(std::move(options));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    site = std::move(*s);
    syncer::ClientOptions co;
    co.sleep = waits.sleeper();
    co.caFile = site->CAFile();
    client = std::make_unique<syncer::Client>(syncer::NewClient(site->Origin(), "0.4.1", co));
  }
  void startSize(int size) {
    community::SiteOptions o;
    o.catalog.size = size;
    start(o);
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : site->Requests()) out.push_back(r.target);
    return out;
  }

  util::Context ctx = util::Context::Background();
  Waits waits;
  std::unique_ptr<community::Site> site;
  std::unique_ptr<syncer::Client> client;
};

}  // namespace syncertest

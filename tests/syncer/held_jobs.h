#pragma once
// A manager kept busy through its public operations until the test lets go: a library move
// held in its commit step, or a sync whose first request the simulated site holds.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "community/site.h"
#include "syncer/manager.h"
#include "support/poll.h"

namespace syncertest {

// A move of an empty folder below scratch to its sibling, running until Release.
class HeldMove {
 public:
  HeldMove(syncer::Manager& m, const std::filesystem::path& scratch) : m_(m) {
    std::filesystem::create_directories(scratch / "held-from");
    std::filesystem::remove_all(scratch / "held-to");
    auto st = m.Move((scratch / "held-from").string(), (scratch / "held-to").string(), [this] {
      std::unique_lock lock(mu_);
      reached_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      return util::Status{};
    });
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return;
    started_ = true;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return reached_; });
  }
  ~HeldMove() { Release(); }
  HeldMove(const HeldMove&) = delete;
  HeldMove& operator=(const HeldMove&) = delete;

  // Lets the commit return and waits for the job's end.
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    if (!started_) return;
    started_ = false;
    EXPECT_TRUE(testsupport::WaitFor([this] { return !m_.Running(); }));
  }

 private:
  syncer::Manager& m_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false, released_ = false, started_ = false;
};

// A sync of root held at its first request to the site, in its listing phase, until Cancel.
class HeldSync {
 public:
  HeldSync(syncer::Manager& m, community::Site& site, const std::string& root) : m_(m), site_(site) {
    site.Script({.prefix = "/", .times = 1, .hold = true});
    auto st = m.Start(root);
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return;
    started_ = true;
    EXPECT_TRUE(site.WaitHanging(1, std::chrono::seconds(60)));
  }
  ~HeldSync() { Cancel(); }
  HeldSync(const HeldSync&) = delete;
  HeldSync& operator=(const HeldSync&) = delete;

  // Cancels the sync, lets the held request go and waits for the job's end ("cancelled").
  void Cancel() {
    if (!started_) return;
    started_ = false;
    m_.Cancel();
    site_.Release();
    EXPECT_TRUE(testsupport::WaitFor([this] { return !m_.Running(); }));
  }

 private:
  syncer::Manager& m_;
  community::Site& site_;
  bool started_ = false;
};

}  // namespace syncertest

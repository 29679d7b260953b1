// Many threads on one manager while jobs begin and finish: readers always see whole copies,
// the ready version counts every change, and no thread is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "manager_peer.h"
#include "syncer/manager.h"

namespace {

using syncer::ManagerPeer;

TEST(Stress, ReadersWritersAndJobs) {
  constexpr int kJobs = 150;
  constexpr int kMarks = 400;   // per marking thread
  constexpr int kResets = 100;  // per resetting thread
  constexpr int kMarkers = 3, kResetters = 2, kReaders = 3, kSetters = 2;

  // A sampler that ticks as fast as it can, so it races the jobs' ends.
  syncer::Manager m(nullptr, {.Tick = [](const util::Context& ctx) {
                      std::this_thread::yield();
                      return !ctx.Done();
                    }});
  std::atomic<bool> jobsOver = false;
  std::atomic<int> begun = 0, refused = 0;
  std::vector<std::jthread> threads;

  // Jobs: each begins, runs a body on the job thread that counts bytes and updates the state
  // in pairs, and finishes; a second starter keeps hitting "busy".
  for (int starter = 0; starter < 2; ++starter) {
    threads.emplace_back([&] {
      while (begun.load() < kJobs) {
        auto ctx = ManagerPeer::begin(m, begun.load() % 2 ? syncer::JobKind::Move : syncer::JobKind::Sync);
        if (!ctx) {
          EXPECT_TRUE(ctx.error().Is(syncer::ErrBusy));
          ++refused;
          std::this_thread::yield();
          continue;
        }
        ++begun;
        EXPECT_TRUE(ManagerPeer::launch(m, [&m, ctx = *ctx] {
          for (int i = 0; i < 20 && !ctx.Done(); ++i) {
            ManagerPeer::addBytes(m, 1000);
            ManagerPeer::set(m, [](syncer::State& s) {
              ++s.Total;
              ++s.Done;
              s.Current.push_back("甲");
              if (s.Failures.size() < syncer::kMaxFailures) s.Failures.push_back({.Slug = "a"});
            });
          }
          ManagerPeer::finish(m, syncer::Phase::Done);
        }));
      }
    });
  }
  // Progress from worker threads, also between jobs.
  for (int i = 0; i < kSetters; ++i) {
    threads.emplace_back([&] {
      while (!jobsOver) {
        ManagerPeer::set(m, [](syncer::State& s) {
          ++s.Total;
          ++s.Done;
        });
        std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < kMarkers; ++i) {
    threads.emplace_back([&m, i] {
      for (int k = 0; k < kMarks; ++k) ManagerPeer::markReady(m, "play-" + std::to_string((i * kMarks + k) % 37));
    });
  }
  for (int i = 0; i < kResetters; ++i) {
    threads.emplace_back([&m] {
      for (int k = 0; k < kResets; ++k) {
        m.ResetReady();
        std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&] {
      int64_t lastVersion = 0;
      while (!jobsOver) {
        auto s = m.Snapshot();
        EXPECT_EQ(s.Total, s.Done);  // every change moved both
        EXPECT_GE(s.Speed, 0);
        EXPECT_GE(s.BytesDone, 0);
        if (!s.Running) {
          EXPECT_TRUE(s.Current.empty());
        }
        auto ready = m.Ready();
        EXPECT_GE(ready.Version, lastVersion);
        lastVersion = ready.Version;
        EXPECT_TRUE(std::is_sorted(ready.Slugs.begin(), ready.Slugs.end()));
        EXPECT_EQ(std::adjacent_find(ready.Slugs.begin(), ready.Slugs.end()), ready.Slugs.end());
        (void)m.Running();   // racing read
        (void)m.Update();    // racing read
        (void)m.Fetch();     // racing read
        m.Cancel();
      }
    });
  }

  // Starters end once every job has begun; the last job may still run.
  threads[0].join();
  threads[1].join();
  while (m.Running()) std::this_thread::yield();
  jobsOver = true;
  threads.clear();

  EXPECT_GE(begun.load(), kJobs);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(m.Ready().Version, kMarkers * kMarks + kResetters * kResets);
  auto s = m.Snapshot();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Speed, 0);
}

}  // namespace

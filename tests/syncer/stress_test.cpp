// Many threads on one job frame while jobs begin and finish, and on one ready set: readers
// always see whole copies, the ready version counts every change, and no thread is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "syncer/job_frame.h"
#include "syncer/ready_set.h"

namespace {

TEST(Stress, ReadersWritersAndJobs) {
  constexpr int kJobs = 150;
  constexpr int kReaders = 3, kSetters = 2;

  // A sampler that ticks as fast as it can, so it races the jobs' ends.
  std::mutex mu;
  syncer::JobFrame m(mu, [](const util::Context& ctx) {
    std::this_thread::yield();
    return !ctx.Done();
  });
  std::atomic<bool> jobsOver = false;
  std::atomic<int> begun = 0, refused = 0;
  std::vector<std::jthread> threads;

  // Jobs: each begins, runs a body on the job thread that counts bytes and updates the state
  // in pairs, and finishes; a second starter keeps hitting "busy".
  for (int starter = 0; starter < 2; ++starter) {
    threads.emplace_back([&] {
      while (begun.load() < kJobs) {
        auto ctx = m.Begin(begun.load() % 2 ? syncer::JobKind::Move : syncer::JobKind::Sync);
        if (!ctx) {
          EXPECT_TRUE(ctx.error().Is(syncer::ErrBusy));
          ++refused;
          std::this_thread::yield();
          continue;
        }
        ++begun;
        EXPECT_TRUE(m.Launch([&m, ctx = *ctx] {
          for (int i = 0; i < 20 && !ctx.Done(); ++i) {
            m.Count(1000);
            m.Set([](syncer::State& s) {
              ++s.Total;
              ++s.Done;
              s.Current.push_back("甲");
              if (s.Failures.size() < syncer::kMaxFailures) s.Failures.push_back({.Slug = "a"});
            });
          }
          m.Finish(syncer::Phase::Done);
        }));
      }
    });
  }
  // Progress from worker threads, also between jobs.
  for (int i = 0; i < kSetters; ++i) {
    threads.emplace_back([&] {
      while (!jobsOver) {
        m.Set([](syncer::State& s) {
          ++s.Total;
          ++s.Done;
        });
        std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&] {
      while (!jobsOver) {
        auto s = m.Snapshot();
        EXPECT_EQ(s.Total, s.Done);  // every change moved both
        EXPECT_GE(s.Speed, 0);
        EXPECT_GE(s.BytesDone, 0);
        if (!s.Running) {
          EXPECT_TRUE(s.Current.empty());
        }
        (void)m.Running();  // racing read
        (void)m.Bytes();    // racing read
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
  auto s = m.Snapshot();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Speed, 0);
}

TEST(Stress, ReadySetMarksResetsAndReaders) {
  constexpr int kMarks = 400;   // per marking thread
  constexpr int kResets = 100;  // per resetting thread
  constexpr int kMarkers = 3, kResetters = 2, kReaders = 3;

  syncer::ReadySet ready;
  std::atomic<int> writersLeft = kMarkers + kResetters;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kMarkers; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kMarks; ++k) ready.Mark("play-" + std::to_string((i * kMarks + k) % 37));
      --writersLeft;
    });
  }
  for (int i = 0; i < kResetters; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kResets; ++k) {
        ready.Reset();
        std::this_thread::yield();
      }
      --writersLeft;
    });
  }
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&] {
      int64_t lastVersion = 0;
      while (writersLeft.load() > 0) {
        auto list = ready.List();
        EXPECT_GE(list.Version, lastVersion);
        lastVersion = list.Version;
        EXPECT_TRUE(std::is_sorted(list.Slugs.begin(), list.Slugs.end()));
        EXPECT_EQ(std::adjacent_find(list.Slugs.begin(), list.Slugs.end()), list.Slugs.end());
      }
    });
  }
  threads.clear();
  EXPECT_EQ(ready.List().Version, kMarkers * kMarks + kResetters * kResets);
}

}  // namespace

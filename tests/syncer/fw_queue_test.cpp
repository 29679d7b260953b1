// The firmware phase on its own face against the simulated site: order, records and counters,
// the rate-limit pause, failures, the slug offered through the priority channel, one the phase
// never fetches, cancellation, and a firmware listed without a usable digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "firmware_rig.h"
#include "refuse_threads.h"
#include "util/guard.h"
#include "support/poll.h"

namespace {

using namespace std::chrono_literals;
using community::Fault;
using community::Kind;
using syncertest::FirmwareTest;
namespace fs = std::filesystem;

class FwQueue : public FirmwareTest {
 protected:
  util::Status runOn(const util::Context& job, const std::vector<syncer::remotePlay>& plays,
                     const syncer::metaTable& snapshot = {}) {
    return parts->firmware.Run(job, lib, plays, snapshot, workers);
  }
  void run(const std::vector<syncer::remotePlay>& plays, const syncer::metaTable& snapshot = {}) {
    EXPECT_TRUE(runOn(ctx, plays, snapshot));
  }
  syncer::State state() { return parts->frame.Snapshot(); }

  int64_t workers = 2;
};

TEST_F(FwQueue, InTheGivenOrderStoredAndCounted) {
  startLibrary(small(5));
  workers = 1;
  auto plays = listed();
  std::reverse(plays.begin(), plays.end());
  run(plays);
  EXPECT_EQ(targetsOf(Kind::Firmware), urls(plays));
  std::vector<std::string> slugs;
  int64_t bytes = 0;
  for (const auto& p : plays) {
    expectStored(p);
    slugs.push_back(p.Slug);
    bytes += p.Firmware->Size;
  }
  std::sort(slugs.begin(), slugs.end());
  EXPECT_EQ(parts->fetched(), slugs);
  auto s = state();
  EXPECT_EQ(s.Done, 5);
  EXPECT_EQ(s.FirmwareDone, 5);
  EXPECT_EQ(s.Added, 5);
  EXPECT_EQ(s.Updated, 0);
  EXPECT_EQ(s.Failed, 0);
  EXPECT_TRUE(s.Current.empty());
  EXPECT_TRUE(s.ThrottledUntil.IsZero());
  EXPECT_EQ(s.BytesDone, bytes);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FwQueue, UpdatedWhenADigestWasRecordedAtTheStart) {
  startLibrary(small(4));
  auto plays = listed();
  syncer::metaTable snapshot;
  snapshot[plays[0].Slug].Local.SHA256 = "00";  // a firmware on disk when the sync began
  snapshot[plays[1].Slug].Local.Assets = {{"cover.png", "/c"}};  // a record without one
  run(plays, snapshot);
  auto s = state();
  EXPECT_EQ(s.Updated, 1);
  EXPECT_EQ(s.Added, 3);
  EXPECT_EQ(s.Done, 4);
}

TEST_F(FwQueue, RateLimitPausesAndRetriesTheSamePlayFirst) {
  startPaused(small(3));
  workers = 1;
  auto plays = listed();
  site->Script(Fault{.prefix = plays[0].Firmware->URL, .times = 1, .status = 429, .retryAfter = "900"});
  util::Time during;
  clock.onWait([&](syncer::Duration) {
    if (during.IsZero()) during = state().ThrottledUntil;
  });
  const util::Time start = clock.Now();
  run(plays);

  auto order = urls(plays);
  order.insert(order.begin(), order.front());
  EXPECT_EQ(targetsOf(Kind::Firmware), order);
  // Paused until Retry-After, shown while it ran, then cleared by the next counted play.
  EXPECT_EQ(during, parts->pause.Until());
  EXPECT_EQ(during.Point() - start.Point(), 900s);
  EXPECT_EQ(clock.total(), syncer::Duration(900s));
  auto s = state();
  EXPECT_TRUE(s.ThrottledUntil.IsZero());
  EXPECT_EQ(s.Failed, 0);
  EXPECT_EQ(s.Done, 3);
  EXPECT_TRUE(s.Failures.empty());
  for (const auto& p : plays) expectStored(p);
  EXPECT_TRUE(waits.taken().empty());  // the client's own loop does not retry a 429 here
  // The counted attempts cleared the strikes: the next answer pauses 30 s again.
  EXPECT_EQ(parts->pause.hit(0s).Point() - clock.Now().Point(), 30s);
}

TEST_F(FwQueue, FailuresCountedTheFirst500Listed) {
  startLibrary();
  std::vector<syncer::remotePlay> plays;
  for (int i = 0; i < 501; i++) {
    plays.push_back(offering(fmt::format("p-{}", i), fmt::format("https://elsewhere.invalid/{}.bin", i), 10,
                             std::string(64, 'a')));
  }
  run(plays);
  auto s = state();
  EXPECT_EQ(s.Failed, 501);
  EXPECT_EQ(s.Done, 501);
  EXPECT_EQ(s.FirmwareDone, 501);
  EXPECT_EQ(s.Added, 0);
  ASSERT_EQ(s.Failures.size(), 500u);
  std::set<std::string> listedSlugs;
  for (const auto& f : s.Failures) {
    listedSlugs.insert(f.Slug);
    int i = std::stoi(f.Slug.substr(2));
    EXPECT_EQ(f.Title.Zh, "固件 " + f.Slug);
    EXPECT_EQ(f.Title.En, "Firmware " + f.Slug);
    EXPECT_EQ(f.Error, fmt::format("refusing off-site URL \"https://elsewhere.invalid/{}.bin\"", i));
  }
  EXPECT_EQ(listedSlugs.size(), 500u);
  // Retried like any error that is not an answer: three attempts each.
  EXPECT_EQ(waits.taken().size(), 2u * 501);
  EXPECT_TRUE(site->Requests().empty());
  EXPECT_TRUE(parts->fetched().empty());
}

TEST_F(FwQueue, EmptyListEndsAtOnce) {
  startLibrary();
  run({});
  auto s = state();
  EXPECT_EQ(s.Done, 0);
  EXPECT_EQ(s.FirmwareDone, 0);
  EXPECT_TRUE(site->Requests().empty());
}

TEST_F(FwQueue, WithoutAUsableDigestNothingIsFetched) {
  startLibrary(small(1));
  auto plays = listed();
  plays.push_back(offering("no-digest", plays[0].Firmware->URL, plays[0].Firmware->Size, ""));
  plays.push_back(offering("short-digest", plays[0].Firmware->URL, plays[0].Firmware->Size, "abc"));
  run(plays);
  EXPECT_EQ(count(Kind::Firmware), 1);
  auto s = state();
  EXPECT_EQ(s.Done, 3);
  EXPECT_EQ(s.FirmwareDone, 3);
  EXPECT_EQ(s.Failed, 0);
  EXPECT_EQ(s.Added, 1);
  EXPECT_FALSE(fs::exists(lib.FirmwarePath("no-digest")));
  EXPECT_FALSE(syncer::readMeta(lib, "short-digest"));
  EXPECT_EQ(parts->fetched(), std::vector<std::string>{plays[0].Slug});
}

// A fault in one play's fetch fails that play; the others are fetched.
TEST_F(FwQueue, AFaultFailsOnlyItsPlay) {
  startLibrary(small(3));
  workers = 1;
  auto plays = listed();
  site->Script(Fault{.prefix = plays[1].Firmware->URL, .status = 503});
  waits.throwAtEachWait();  // the retry after the 503
  run(plays);
  auto s = state();
  EXPECT_EQ(s.FirmwareDone, 3);
  EXPECT_EQ(s.Added, 2);
  EXPECT_EQ(s.Failed, 1);
  ASSERT_EQ(s.Failures.size(), 1u);
  EXPECT_EQ(s.Failures[0].Slug, plays[1].Slug);
  EXPECT_EQ(s.Failures[0].Error, "internal error: scripted fault");  // the stack trace went to the log
  expectStored(plays[0]);
  expectStored(plays[2]);
}

// The system refuses the second worker: the first ends at its next step, and the priority
// channel is closed.
TEST_F(FwQueue, ARefusedWorkerEndsThePhase) {
  startPaused(small(3));
  workers = 2;
  auto plays = listed();
  record(plays);
  auto job = util::Context::Background().WithCancel();
  (void)parts->pause.hit(0s);
  clock.hold();  // the first worker waits in the pause
  site->ClearLog();
  util::Status st;
  {
    testthreads::Refusal refusal(1);
    st = runOn(job, plays);
  }
  clock.release();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(util::ErrFault)) << st.error().Message();
  EXPECT_FALSE(job.Done()) << "the job's own context is the job's to end";
  EXPECT_TRUE(site->Requests().empty());
  EXPECT_FALSE(parts->firmware.Offer(plays[2].Slug));
}

TEST_F(FwQueue, CancelStopsTheWorkersBeforeTheirNextPlay) {
  startPaused(small(3));
  workers = 1;
  auto plays = listed();
  site->Script(Fault{.prefix = plays[0].Firmware->URL, .hangAfter = 100});
  auto job = util::Context::Background().WithCancel();
  std::thread t([&] { EXPECT_TRUE(runOn(job, plays)); });
  ASSERT_TRUE(site->WaitHanging(1, 60s));
  job.Cancel();
  t.join();
  EXPECT_EQ(targetsOf(Kind::Firmware), std::vector<std::string>{plays[0].Firmware->URL});
  auto s = state();
  EXPECT_EQ(s.Done, 0);
  EXPECT_EQ(s.FirmwareDone, 0);
  EXPECT_EQ(s.Failed, 0);
  EXPECT_TRUE(s.Current.empty());
  EXPECT_FALSE(fs::exists(lib.FirmwarePath(plays[0].Slug)));

  // During a pause: no request at all.
  site->ClearLog();
  (void)parts->pause.hit(0s);
  clock.hold();
  auto second = util::Context::Background().WithCancel();
  std::thread t2([&] { EXPECT_TRUE(runOn(second, plays)); });
  ASSERT_TRUE(clock.waitHeld(1));
  second.Cancel();
  t2.join();
  EXPECT_TRUE(site->Requests().empty());
  EXPECT_EQ(state().Done, 0);
}

// The worker waits in a running pause while the test offers slugs; each play the phase counts
// is recorded with its error.
class HandOver : public FwQueue {
 protected:
  void SetUp() override {
    FwQueue::SetUp();
    startPaused(small(4));
    workers = 1;
    plays = listed();
    record(plays);
    parts->ended = [this](const std::string& slug, const std::optional<util::Error>& err) {
      std::lock_guard lock(mu_);
      ended_.emplace_back(slug, err ? err->Message() : "");
    };
  }
  void startPhase(std::vector<syncer::remotePlay> queued) {
    queued_ = std::move(queued);
    (void)parts->pause.hit(0s);
    clock.hold();
    worker = std::thread([this] { EXPECT_TRUE(runOn(job, queued_)); });
    ASSERT_TRUE(clock.waitHeld(1));
  }
  void endPhase() {
    clock.release();
    worker.join();
  }
  void TearDown() override {
    clock.release();
    if (worker.joinable()) worker.join();
    FwQueue::TearDown();
  }
  // The error the phase ended the play with ("" for none); nullopt when it never counted it.
  std::optional<std::string> endedWith(const std::string& slug) {
    std::lock_guard lock(mu_);
    for (const auto& [s, err] : ended_) {
      if (s == slug) return err;
    }
    return std::nullopt;
  }

  std::vector<syncer::remotePlay> plays, queued_;
  util::Context job = util::Context::Background().WithCancel();
  std::thread worker;

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> ended_;
};

TEST_F(HandOver, TheSlugOfferedJumpsTheQueue) {
  EXPECT_FALSE(parts->firmware.Offer(plays[3].Slug)) << "no phase runs";
  startPhase(plays);
  ASSERT_TRUE(parts->firmware.Offer(plays[3].Slug));
  endPhase();
  auto order = urls(plays);
  std::rotate(order.begin(), order.begin() + 3, order.end());
  EXPECT_EQ(targetsOf(Kind::Firmware), order);
  EXPECT_EQ(endedWith(plays[3].Slug), "");
  EXPECT_EQ(state().FirmwareDone, 4);
}

TEST_F(HandOver, AFailureIsTheOfferedPlaysError) {
  site->Script(Fault{.prefix = plays[1].Firmware->URL, .status = 404});
  startPhase(plays);
  ASSERT_TRUE(parts->firmware.Offer(plays[1].Slug));
  endPhase();
  EXPECT_EQ(endedWith(plays[1].Slug), fmt::format("HTTP 404: {}{}", site->Origin(), plays[1].Firmware->URL));
  EXPECT_EQ(state().Failed, 1);
}

TEST_F(HandOver, NotInThePhaseIsNeverFetched) {
  startPhase({plays[0]});
  ASSERT_TRUE(parts->firmware.Offer(plays[2].Slug));
  endPhase();
  EXPECT_EQ(endedWith(plays[2].Slug), std::nullopt);
  EXPECT_EQ(targetsOf(Kind::Firmware), std::vector<std::string>{plays[0].Firmware->URL});
  // The phase takes no more slugs once it has ended.
  EXPECT_FALSE(parts->firmware.Offer(plays[3].Slug));
}

TEST_F(HandOver, CancelledBeforeItWasFetched) {
  startPhase(plays);
  ASSERT_TRUE(parts->firmware.Offer(plays[3].Slug));
  job.Cancel();
  worker.join();
  EXPECT_EQ(endedWith(plays[3].Slug), std::nullopt);
  EXPECT_EQ(count(Kind::Firmware), 0);
}

TEST_F(HandOver, AFullChannelRefuses) {
  parts->firmware.Open();
  for (size_t i = 0; i < syncer::kPriorityRoom; i++) ASSERT_TRUE(parts->firmware.Offer("q"));
  EXPECT_FALSE(parts->firmware.Offer(plays[0].Slug));
  parts->firmware.Close();
  EXPECT_FALSE(parts->firmware.Offer(plays[0].Slug));
}

}  // namespace

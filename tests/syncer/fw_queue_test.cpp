// The firmware phase against the simulated site: order, records and counters, the rate-limit
// pause, failures, the slug the user asked for, a hand-over that the phase never fetches,
// cancellation, and a firmware listed without a usable digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "firmware_rig.h"
#include "refuse_threads.h"
#include "util/guard.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;
using community::Fault;
using community::Kind;
using syncer::ManagerPeer;
using syncertest::FirmwareTest;
namespace fs = std::filesystem;

class FwQueue : public FirmwareTest {
 protected:
  void run(const std::vector<syncer::remotePlay>& plays, const syncer::metaTable& snapshot = {}) {
    EXPECT_TRUE(ManagerPeer::runFirmwareQueue(*m, ctx, root, plays, snapshot));
  }
};

TEST_F(FwQueue, InTheGivenOrderStoredAndCounted) {
  startLibrary(small(5));
  m->FirmwareWorkers = 1;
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
  EXPECT_EQ(m->Ready().Slugs, slugs);
  auto s = m->Snapshot();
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
  auto s = m->Snapshot();
  EXPECT_EQ(s.Updated, 1);
  EXPECT_EQ(s.Added, 3);
  EXPECT_EQ(s.Done, 4);
}

TEST_F(FwQueue, RateLimitPausesAndRetriesTheSamePlayFirst) {
  startPaused(small(3));
  m->FirmwareWorkers = 1;
  auto plays = listed();
  site->Script(Fault{.prefix = plays[0].Firmware->URL, .times = 1, .status = 429, .retryAfter = "900"});
  util::Time during;
  clock.onWait([&](syncer::Duration) {
    if (during.IsZero()) during = m->Snapshot().ThrottledUntil;
  });
  const util::Time start = clock.Now();
  run(plays);

  auto order = urls(plays);
  order.insert(order.begin(), order.front());
  EXPECT_EQ(targetsOf(Kind::Firmware), order);
  // Paused until Retry-After, shown while it ran, then cleared by the next counted play.
  EXPECT_EQ(during, ManagerPeer::throttleUntil(*m));
  EXPECT_EQ(during.Point() - start.Point(), 900s);
  EXPECT_EQ(clock.total(), syncer::Duration(900s));
  auto s = m->Snapshot();
  EXPECT_TRUE(s.ThrottledUntil.IsZero());
  EXPECT_EQ(s.Failed, 0);
  EXPECT_EQ(s.Done, 3);
  EXPECT_TRUE(s.Failures.empty());
  for (const auto& p : plays) expectStored(p);
  EXPECT_TRUE(waits.taken().empty());  // the client's own loop does not retry a 429 here
  // The counted attempts cleared the strikes: the next answer pauses 30 s again.
  EXPECT_EQ(ManagerPeer::hit(*m, 0s).Point() - clock.Now().Point(), 30s);
}

TEST_F(FwQueue, FailuresCountedTheFirst500Listed) {
  startLibrary();
  std::vector<syncer::remotePlay> plays;
  for (int i = 0; i < 501; i++) {
    plays.push_back(offering(fmt::format("p-{}", i), fmt::format("https://elsewhere.invalid/{}.bin", i), 10,
                             std::string(64, 'a')));
  }
  run(plays);
  auto s = m->Snapshot();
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
  EXPECT_TRUE(m->Ready().Slugs.empty());
}

TEST_F(FwQueue, EmptyListEndsAtOnce) {
  startLibrary();
  run({});
  auto s = m->Snapshot();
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
  auto s = m->Snapshot();
  EXPECT_EQ(s.Done, 3);
  EXPECT_EQ(s.FirmwareDone, 3);
  EXPECT_EQ(s.Failed, 0);
  EXPECT_EQ(s.Added, 1);
  EXPECT_FALSE(fs::exists(lib.FirmwarePath("no-digest")));
  EXPECT_FALSE(syncer::readMeta(lib, "short-digest"));
  EXPECT_EQ(m->Ready().Slugs, std::vector<std::string>{plays[0].Slug});
}

// A fault in one play's fetch fails that play; the others are fetched.
TEST_F(FwQueue, AFaultFailsOnlyItsPlay) {
  startLibrary(small(3));
  m->FirmwareWorkers = 1;
  auto plays = listed();
  site->Script(Fault{.prefix = plays[1].Firmware->URL, .status = 503});
  waits.throwAtEachWait();  // the retry after the 503
  run(plays);
  auto s = m->Snapshot();
  EXPECT_EQ(s.FirmwareDone, 3);
  EXPECT_EQ(s.Added, 2);
  EXPECT_EQ(s.Failed, 1);
  ASSERT_EQ(s.Failures.size(), 1u);
  EXPECT_EQ(s.Failures[0].Slug, plays[1].Slug);
  EXPECT_EQ(s.Failures[0].Error, "internal error: scripted fault");  // the stack trace went to the log
  expectStored(plays[0]);
  expectStored(plays[2]);
}

// The system refuses the second worker: the first ends at its next step, and a single fetch
// handed to the phase is closed.
TEST_F(FwQueue, ARefusedWorkerEndsThePhase) {
  startPaused(small(3));
  m->FirmwareWorkers = 2;
  auto plays = listed();
  record(plays);
  auto job = beginFirmwarePhase();
  ManagerPeer::setFetch(*m, syncer::FetchState{.Slug = plays[2].Slug, .Running = true});
  (void)ManagerPeer::hit(*m, 0s);
  clock.hold();  // the first worker waits in the pause
  site->ClearLog();
  util::Status st;
  {
    testthreads::Refusal refusal(1);
    st = ManagerPeer::runFirmwareQueue(*m, job, root, plays, {});
  }
  clock.release();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(util::ErrFault)) << st.error().Message();
  EXPECT_FALSE(job.Done()) << "the job's own context is the job's to end";
  EXPECT_TRUE(site->Requests().empty());
  auto f = m->Fetch();
  EXPECT_FALSE(f.Running);
  EXPECT_EQ(f.ErrorCode, util::Code::Other);
  ManagerPeer::finish(*m, syncer::Phase::Failed, util::Code::Other, st.error());
}

TEST_F(FwQueue, CancelStopsTheWorkersBeforeTheirNextPlay) {
  startPaused(small(3));
  m->FirmwareWorkers = 1;
  auto plays = listed();
  site->Script(Fault{.prefix = plays[0].Firmware->URL, .hangAfter = 100});
  auto job = util::Context::Background().WithCancel();
  std::thread t([&] { EXPECT_TRUE(ManagerPeer::runFirmwareQueue(*m, job, root, plays, {})); });
  ASSERT_TRUE(site->WaitHanging(1, 60s));
  job.Cancel();
  t.join();
  EXPECT_EQ(targetsOf(Kind::Firmware), std::vector<std::string>{plays[0].Firmware->URL});
  auto s = m->Snapshot();
  EXPECT_EQ(s.Done, 0);
  EXPECT_EQ(s.FirmwareDone, 0);
  EXPECT_EQ(s.Failed, 0);
  EXPECT_TRUE(s.Current.empty());
  EXPECT_FALSE(fs::exists(lib.FirmwarePath(plays[0].Slug)));

  // During a pause: no request at all.
  site->ClearLog();
  (void)ManagerPeer::hit(*m, 0s);
  clock.hold();
  auto second = util::Context::Background().WithCancel();
  std::thread t2([&] { EXPECT_TRUE(ManagerPeer::runFirmwareQueue(*m, second, root, plays, {})); });
  ASSERT_TRUE(clock.waitHeld(1));
  second.Cancel();
  t2.join();
  EXPECT_TRUE(site->Requests().empty());
  EXPECT_EQ(m->Snapshot().Done, 0);
}

// The worker waits in a running pause while the test hands slugs over.
class HandOver : public FwQueue {
 protected:
  void SetUp() override {
    FwQueue::SetUp();
    startPaused(small(4));
    m->FirmwareWorkers = 1;
    plays = listed();
    record(plays);
  }
  void startPhase(std::vector<syncer::remotePlay> queued) {
    queued_ = std::move(queued);
    job = beginFirmwarePhase();
    (void)ManagerPeer::hit(*m, 0s);
    clock.hold();
    worker = std::thread([this] { EXPECT_TRUE(ManagerPeer::runFirmwareQueue(*m, job, root, queued_, {})); });
    ASSERT_TRUE(clock.waitHeld(1));
  }
  void endPhase() {
    clock.release();
    worker.join();
  }
  void TearDown() override {
    clock.release();
    if (worker.joinable()) worker.join();
    ManagerPeer::finish(*m, syncer::Phase::Done);
    FwQueue::TearDown();
  }

  std::vector<syncer::remotePlay> plays, queued_;
  util::Context job = util::Context::Background();
  std::thread worker;
};

TEST_F(HandOver, TheSlugAskedForJumpsTheQueue) {
  startPhase(plays);
  ASSERT_TRUE(m->FetchOne(root, plays[3].Slug));
  auto f = m->Fetch();
  EXPECT_EQ(f.Slug, plays[3].Slug);
  EXPECT_TRUE(f.Running);
  // Another single fetch is refused while that one runs.
  EXPECT_EQ(m->FetchOne(root, plays[2].Slug).error().Message(), "busy");
  endPhase();
  auto order = urls(plays);
  std::rotate(order.begin(), order.begin() + 3, order.end());
  EXPECT_EQ(targetsOf(Kind::Firmware), order);
  f = m->Fetch();
  EXPECT_FALSE(f.Running);
  EXPECT_TRUE(f.Done);
  EXPECT_EQ(f.ErrorCode, std::nullopt);
}

TEST_F(HandOver, AFailureEndsItAsOther) {
  site->Script(Fault{.prefix = plays[1].Firmware->URL, .status = 404});
  startPhase(plays);
  ASSERT_TRUE(m->FetchOne(root, plays[1].Slug));
  endPhase();
  auto f = m->Fetch();
  EXPECT_FALSE(f.Running);
  EXPECT_FALSE(f.Done);
  EXPECT_EQ(f.ErrorCode, util::Code::Other);
  EXPECT_EQ(f.Error, fmt::format("HTTP 404: {}{}", site->Origin(), plays[1].Firmware->URL));
  EXPECT_EQ(m->Snapshot().Failed, 1);
}

TEST_F(HandOver, NotInThePhaseEndsWithIt) {
  startPhase({plays[0]});
  ASSERT_TRUE(m->FetchOne(root, plays[2].Slug));
  EXPECT_TRUE(m->Fetch().Running);
  endPhase();
  auto f = m->Fetch();
  EXPECT_FALSE(f.Running);
  EXPECT_FALSE(f.Done);
  EXPECT_EQ(f.ErrorCode, util::Code::Other);
  EXPECT_EQ(f.Error, syncer::ErrNotFetched.text);
  EXPECT_EQ(targetsOf(Kind::Firmware), std::vector<std::string>{plays[0].Firmware->URL});
  // The phase takes no more slugs; once the sync has ended a fetch runs alone.
  EXPECT_EQ(m->FetchOne(root, plays[3].Slug).error().Message(), "busy");
  ManagerPeer::finish(*m, syncer::Phase::Done);
  ASSERT_TRUE(m->FetchOne(root, plays[3].Slug));
  ASSERT_TRUE(syncertest::waitFor([&] { return !m->Fetch().Running; }));
  EXPECT_TRUE(m->Fetch().Done);
}

TEST_F(HandOver, CancelledBeforeItWasFetched) {
  startPhase(plays);
  ASSERT_TRUE(m->FetchOne(root, plays[3].Slug));
  job.Cancel();
  worker.join();
  auto f = m->Fetch();
  EXPECT_FALSE(f.Running);
  EXPECT_EQ(f.ErrorCode, util::Code::Other);
  EXPECT_EQ(count(Kind::Firmware), 0);
}

}  // namespace

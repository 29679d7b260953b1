// The rate-limit back-off on a clock of the test's own: pauses, their growth and cap,
// Retry-After, a pause that only moves later, the reset, and the waits.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "pause_clock.h"
#include "syncer/fw_queue.h"
#include "syncer/throttle.h"

namespace {

using namespace std::chrono_literals;
using syncertest::PauseClock;

syncer::Duration left(const util::Time& until, const util::Time& now) {
  return std::chrono::duration_cast<syncer::Duration>(until.Point() - now.Point());
}

TEST(Throttle, PausesDoubleUpToTenMinutes) {
  PauseClock clock;
  syncer::throttle t(clock.now(), clock.sleeper());
  EXPECT_TRUE(t.Until().IsZero());
  const syncer::Duration want[] = {30s, 60s, 120s, 240s, 480s, 600s, 600s, 600s};
  for (auto w : want) {
    // Each pause is waited out before the next answer, as the workers do.
    auto until = t.hit(0s);
    EXPECT_EQ(left(until, clock.Now()), w);
    EXPECT_EQ(t.Until(), until);
    ASSERT_TRUE(t.wait(util::Context::Background()));
  }
  // Waited in steps of at most a second, exactly to the end.
  for (auto d : clock.waits()) EXPECT_LE(d, syncer::Duration(1s));
  EXPECT_EQ(clock.total(), syncer::Duration(30s + 60s + 120s + 240s + 480s + 600s * 3));
}

TEST(Throttle, RetryAfterIsAFloorAndThePauseOnlyMovesLater) {
  PauseClock clock;
  syncer::throttle t(clock.now(), clock.sleeper());
  auto start = clock.Now();
  auto until = t.hit(900s);  // above the cap: taken in full
  EXPECT_EQ(left(until, start), syncer::Duration(900s));
  t.ok();
  // 30 s would end earlier: the pause stays.
  EXPECT_EQ(t.hit(0s), until);
  // A Retry-After below the computed pause does not shorten it.
  auto longer = t.hit(10s);  // the second strike since ok: 60 s from now, still earlier
  EXPECT_EQ(longer, until);
  ASSERT_TRUE(t.wait(util::Context::Background()));
  // After ok() the doubling starts again at 30 s.
  t.ok();
  EXPECT_EQ(left(t.hit(0s), clock.Now()), syncer::Duration(30s));
  EXPECT_EQ(left(t.hit(0s), clock.Now()), syncer::Duration(60s));
}

TEST(Throttle, WaitSeesAnExtensionAndEndsWithTheContext) {
  PauseClock clock;
  syncer::throttle t(clock.now(), clock.sleeper());
  EXPECT_TRUE(t.wait(util::Context::Background()));  // no pause: at once
  EXPECT_TRUE(clock.waits().empty());

  auto start = clock.Now();
  auto first = t.hit(0s);
  int n = 0;
  clock.onWait([&](syncer::Duration) {
    if (++n == 10) (void)t.hit(120s);  // another worker meets the limit meanwhile
  });
  ASSERT_TRUE(t.wait(util::Context::Background()));
  EXPECT_GT(t.Until().Point(), first.Point());
  EXPECT_GE(clock.Now().Point(), t.Until().Point());
  EXPECT_EQ(left(clock.Now(), start), syncer::Duration(9s + 120s));

  clock.onWait({});
  (void)t.hit(0s);
  auto ctx = util::Context::Background().WithCancel();
  clock.hold();
  std::thread canceller([&] {
    clock.waitHeld(1);
    ctx.Cancel();
  });
  auto st = t.wait(ctx);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(util::ErrCanceled));
}

TEST(FwQueuePop, PreferredFirstOthersKeepTheirOrder) {
  std::vector<syncer::remotePlay> plays(4);
  for (size_t i = 0; i < plays.size(); i++) plays[i].Slug = "p" + std::to_string(i);
  syncer::fwQueue q(plays);
  EXPECT_EQ(q.pop("p2"), &plays[2]);
  EXPECT_EQ(q.pop("missing"), &plays[0]);  // dropped: the front instead
  q.pushFront(&plays[0]);
  EXPECT_EQ(q.pop(""), &plays[0]);
  EXPECT_EQ(q.pop(""), &plays[1]);
  EXPECT_EQ(q.pop("p3"), &plays[3]);
  EXPECT_EQ(q.pop(""), nullptr);
  EXPECT_EQ(q.pop("p1"), nullptr);
}

TEST(FetchableFirmware, NeedsAUsableDigest) {
  const std::string digest(64, 'a');
  struct Case {
    std::string sha;
    bool want;
  } cases[] = {{digest, true},
               {std::string(64, 'F'), true},
               {"", false},
               {std::string(63, 'a'), false},
               {std::string(65, 'a'), false},
               {std::string(63, 'a') + "g", false}};
  for (const auto& c : cases) {
    syncer::remotePlay p;
    p.Firmware = syncer::remoteFirmware{.Available = true, .Size = 1, .SHA256 = c.sha, .URL = "/f"};
    EXPECT_EQ(syncer::fetchableFirmware(p), c.want) << c.sha;
  }
  syncer::remotePlay none;
  EXPECT_FALSE(syncer::fetchableFirmware(none));
}

// A size beyond the flash is offered too: fetching it fails with "file too large".
TEST(FetchableFirmware, NeedsASize) {
  constexpr int64_t kFlash = int64_t{8} * 1024 * 1024;
  struct Case {
    int64_t size;
    bool want;
  } cases[] = {{1, true},
               {4096, true},
               {kFlash, true},
               {0, false},
               {-1, false},
               {kFlash + 1, true},
               {std::numeric_limits<int64_t>::max(), true},
               {std::numeric_limits<int64_t>::min(), false}};
  for (const auto& c : cases) {
    syncer::remotePlay p;
    p.Firmware = syncer::remoteFirmware{.Available = true, .Size = c.size, .SHA256 = std::string(64, 'a'), .URL = "/f"};
    EXPECT_EQ(syncer::fetchableFirmware(p), c.want) << c.size;
  }
}

}  // namespace

// The retry policy on its own: which errors are retried, the exact waits, and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rig.h"
#include "syncer/site/http_error.h"
#include "syncer/site/retry.h"

namespace {

using namespace std::chrono_literals;
using syncertest::secs;
using syncertest::Waits;

// Builds an HTTP error for a fixed URL; a zero retryAfter stands for a response without a
// Retry-After value.
util::Error http(int status, syncer::Duration retryAfter = {}) {
  return syncer::httpError({status, "https://h.example/x", retryAfter});
}

// An error with no HTTP status, standing for a transport failure.
constexpr util::Sentinel errTransport{"connection refused"};

// In the table, 3xx and 4xx other than 429 are never retried, 5xx and transport errors are, 429
// only when on429 is set, wrapping keeps the verdict, and permanent anywhere in the chain
// overrides all of them.
TEST(Retryable, Table) {
  struct Case {
    const char* name;
    util::Error err;
    bool on429, want;
  } cases[] = {
      {"404", http(404), true, false},
      {"400", http(400), true, false},
      {"304", http(304), true, false},
      {"500", http(500), false, true},
      {"503", http(503), false, true},
      {"429, flag set", http(429), true, true},
      {"429, flag clear", http(429), false, false},
      {"wrapped 503", util::Wrapf(http(503), "download"), false, true},
      {"transport", util::Error(errTransport), false, true},
      {"permanent 503", syncer::permanent(http(503)), true, false},
      {"permanent deep in the chain", util::Wrapf(syncer::permanent(util::Error::New("file too large")), "x"), true,
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(syncer::retryable(c.err, c.on429), c.want) << c.name;
}

TEST(HTTPError, MessageAndRateLimit) {
  util::Error e = util::Wrapf(http(429, 30s), "fetch");
  // Wrapf adds its prefix and the HTTP error reads as status and URL; the Retry-After never shows
  // in the message.
  EXPECT_EQ(e.Message(), "fetch: HTTP 429: https://h.example/x");
  auto ra = syncer::IsRateLimited(e);
  ASSERT_TRUE(ra.has_value());
  EXPECT_EQ(*ra, 30s);
  // A 429 without Retry-After still counts as rate limited with a zero wait, while a 503 carrying
  // one does not count.
  EXPECT_EQ(syncer::IsRateLimited(http(429)).value(), syncer::Duration::zero());
  EXPECT_FALSE(syncer::IsRateLimited(http(503, 30s)).has_value());
  EXPECT_FALSE(syncer::IsRateLimited(util::Error(errTransport)).has_value());
}

TEST(Permanent, KeepsTheMessageAndTheCause) {
  util::Error e = syncer::permanent(util::Error(errTransport));
  // permanent keeps the message and the cause reachable through Is; only the wrapped error reports
  // isPermanent.
  EXPECT_EQ(e.Message(), "connection refused");
  EXPECT_TRUE(e.Is(errTransport));
  EXPECT_TRUE(syncer::isPermanent(e));
  EXPECT_FALSE(syncer::isPermanent(util::Error(errTransport)));
}

// An operation that fails with the given errors in turn and then succeeds.
struct Script {
  std::vector<util::Error> errors;
  int calls = 0;
  std::function<util::Status()> op() {
    return [this]() -> util::Status {
      // calls grows before the check, so call n (from zero) fails with errors[n] and any call past
      // the list succeeds.
      int n = calls++;
      if (n < static_cast<int>(errors.size())) return util::Fail(errors[n]);
      return {};
    };
  }
};

TEST(RetryLoop, AttemptsAndWaits) {
  struct Case {
    const char* name;
    std::vector<util::Error> errors;
    bool on429;
    int calls;
    // Server and transport errors wait 1.5 s then 6 s; a 429 waits 10 s then 20 s unless its
    // Retry-After is longer, as 30 s gives 30 s twice. The back-off step follows the attempt
    // number, so a 503 after a 429 waits 6 s. At most three attempts, with waits only between
    // them.
    std::vector<syncer::Duration> waits;
    bool ok;
  } cases[] = {
      {"success at once", {}, true, 1, {}, true},
      {"404 once", {http(404)}, true, 1, {}, false},
      {"503 three times", {http(503), http(503), http(503)}, true, 3, {secs(1.5), secs(6)}, false},
      {"503 then success", {http(503)}, true, 2, {secs(1.5)}, true},
      {"transport three times", {errTransport, errTransport, errTransport}, false, 3, {secs(1.5), secs(6)}, false},
      {"429 Retry-After 30 s", {http(429, 30s), http(429, 30s), http(429, 30s)}, true, 3, {30s, 30s}, false},
      {"429 Retry-After 5 s", {http(429, 5s), http(429, 5s), http(429, 5s)}, true, 3, {10s, 20s}, false},
      {"429 without Retry-After", {http(429), http(429), http(429)}, true, 3, {10s, 20s}, false},
      {"429 then 503", {http(429, 15s), http(503)}, true, 3, {15s, secs(6)}, true},
      {"429 with the flag clear", {http(429, 30s)}, false, 1, {}, false},
      {"permanent server error", {syncer::permanent(http(503))}, true, 1, {}, false},
  };
  for (const auto& c : cases) {
    Waits waits;
    Script s{c.errors};
    auto st = syncer::retryLoop(util::Context::Background(), c.on429, s.op(), waits.sleeper());
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    EXPECT_EQ(s.calls, c.calls) << c.name;
    EXPECT_EQ(waits.taken(), c.waits) << c.name;
    if (!c.ok) {
      // The last attempt's error, unchanged.
      EXPECT_EQ(st.error().Message(), c.errors[std::min<size_t>(s.calls, c.errors.size()) - 1].Message()) << c.name;
    }
  }
}

// With on429 false the loop stops at the first 429, yet the returned error still carries its 30 s
// Retry-After for the caller.
TEST(RetryLoop, RateLimitWithTheFlagClearIsRecognisable) {
  Script s{{http(429, 30s)}};
  auto st = syncer::retryLoop(util::Context::Background(), false, s.op(), Waits().sleeper());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(syncer::IsRateLimited(st.error()).value(), 30s);
}

TEST(RetryLoop, CancelDuringAWaitEndsAtOnce) {
  Waits waits;
  // cancelAt(1) cancels the context during the first wait, so the loop returns ErrCanceled after a
  // single attempt.
  waits.cancelAt(1);
  Script s{{http(503), http(503), http(503)}};
  auto ctx = util::Context::Background().WithCancel();
  auto st = syncer::retryLoop(ctx, true, s.op(), waits.sleeper());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(util::ErrCanceled));
  EXPECT_EQ(s.calls, 1);
}

// The third attempt succeeds but cancels the context first; the loop reports ErrCanceled rather
// than success.
TEST(RetryLoop, CancelDuringTheLastAttemptWinsOverItsSuccess) {
  auto ctx = util::Context::Background().WithCancel();
  int calls = 0;
  auto st = syncer::retryLoop(
      ctx, true,
      [&]() -> util::Status {
        if (++calls < 3) return util::Fail(http(500));
        ctx.Cancel();
        return {};
      },
      Waits().sleeper());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(util::ErrCanceled));
  EXPECT_EQ(calls, 3);
}

TEST(RetryLoop, ContextEndedBeforeTheFirstAttempt) {
  auto ctx = util::Context::Background().WithCancel();
  int calls = 0;
  ctx.Cancel();
  // No sleeper is passed, so the loop's default one is used; zero or one attempt is accepted
  // before the ended context is noticed.
  auto st = syncer::retryLoop(ctx, true, [&]() -> util::Status {
    calls++;
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(util::ErrCanceled));
  EXPECT_LE(calls, 1);
}

// The real wait: an hour-long Retry-After ends as soon as the context is cancelled. The test
// would run into the suite's time limit if it did not.
TEST(RetryLoop, RealWaitEndsWhenCancelled) {
  auto ctx = util::Context::Background().WithCancel();
  std::atomic<bool> waiting{false};
  // Wraps the real sleepContext and signals the canceller once the loop has entered its hour-long
  // wait.
  syncer::Sleeper sleeper = [&](const util::Context& c, syncer::Duration d) {
    waiting = true;
    waiting.notify_all();
    return syncer::sleepContext(c, d);
  };
  std::jthread canceller([&] {
    // Blocking until waiting turns true makes Cancel land during the wait, not before the first
    // attempt.
    waiting.wait(false);
    ctx.Cancel();
  });
  Script s{{http(429, 1h)}};
  auto st = syncer::retryLoop(ctx, true, s.op(), sleeper);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(util::ErrCanceled));
  EXPECT_EQ(s.calls, 1);
}

TEST(RetryLoop, RealWaitEndsAtTheDeadline) {
  // With the default sleeper, the 50 ms deadline ends the hour-long wait and the error is
  // ErrDeadlineExceeded, not ErrCanceled.
  auto ctx = util::Context::Background().WithTimeout(50ms);
  Script s{{http(429, 1h)}};
  auto st = syncer::retryLoop(ctx, true, s.op());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(util::ErrDeadlineExceeded));
}

}  // namespace

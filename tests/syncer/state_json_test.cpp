// The sync, fetch and update documents byte for byte: member order, omitted members, lists
// that are always arrays, local times with their offset and the zero time.
#include <gtest/gtest.h>

#include "scoped_env.h"
#include "syncer/state.h"
#include "state_doc.h"
#include "util/json.h"

namespace {

using syncertest::doc;

using namespace std::chrono;

// 2026-03-01T12:00:00Z plus the given nanoseconds.
util::Time at(int64_t nanos) {
  // The offset stays in nanoseconds until the cast to the clock's own duration; the "failed with
  // code" case needs at(1) to survive that cast, since it expects startedAt to print nine fraction
  // digits.
  return util::Time(util::Time::Clock::time_point(
      duration_cast<util::Time::Clock::duration>(seconds(1772366400) + nanoseconds(nanos))));
}

class SyncJSON : public ::testing::Test {
 protected:
  // CET-1 is a POSIX TZ value one hour ahead of UTC with no daylight rule, so every set time
  // prints an hour later with "+01:00": at(0) becomes 13:00:00+01:00.
  testenv::ScopedZone zone_{"CET-1"};  // so local times are known
};

// Each case's expected text is the full document, so adding or moving a member changes every case.
TEST_F(SyncJSON, JobState) {
  struct Case {
    const char* name;
    syncer::State state;
    const char* json;
  };
  const Case cases[] = {
      {"before any job", {.Phase = syncer::Phase::Idle},
       R"({"running":false,"kind":"","phase":"idle","total":0,"done":0,"firmwareTotal":0,"firmwareDone":0,)"
       R"("failed":0,"added":0,"updated":0,"removed":0,"failures":[],"bytesDone":0,"bytesTotal":0,"speed":0,)"
       R"("current":[],"throttledUntil":"0001-01-01T00:00:00Z","startedAt":"0001-01-01T00:00:00Z",)"
       R"("finishedAt":"0001-01-01T00:00:00Z"})"},
      {"firmware phase, throttled",
       {.Running = true, .Kind = syncer::JobKind::Sync, .Phase = syncer::Phase::Firmware, .Total = 12, .Done = 5, .FirmwareTotal = 12,
        .FirmwareDone = 5, .Failed = 1, .Added = 3, .Updated = 1, .Removed = 2,
        .Failures = {{.Slug = "snake-2", .Title = {.Zh = "贪吃蛇 <2>", .En = "Snake & co"},
                      .Error = "get \"https://x/fw.bin\": status 500"}},
        .BytesDone = 1048576, .BytesTotal = 8388608, .Speed = 1234.5, .Current = {"贪吃蛇", ""},
        .ThrottledUntil = at(30'250'000'000), .StartedAt = at(0)},
       R"({"running":true,"kind":"sync","phase":"firmware","total":12,"done":5,"firmwareTotal":12,)"
       R"("firmwareDone":5,"failed":1,"added":3,"updated":1,"removed":2,"failures":[{"slug":"snake-2",)"
       R"("title":{"zh":"贪吃蛇 \u003c2\u003e","en":"Snake \u0026 co"},)"
       R"("error":"get \"https://x/fw.bin\": status 500"}],"bytesDone":1048576,"bytesTotal":8388608,)"
       R"("speed":1234.5,"current":["贪吃蛇",""],"throttledUntil":"2026-03-01T13:00:30.25+01:00",)"
       R"("startedAt":"2026-03-01T13:00:00+01:00","finishedAt":"0001-01-01T00:00:00Z"})"},
      {"failed with code",
       {.Kind = syncer::JobKind::Sync, .Phase = syncer::Phase::Failed, .ErrorCode = util::Code::DiskSpace, .Error = "need about 289 MB, 280 MB free",
        .Total = 100, .StartedAt = at(1), .FinishedAt = at(2'000'000'000)},
       R"({"running":false,"kind":"sync","phase":"failed","errorCode":"disk_space",)"
       R"("error":"need about 289 MB, 280 MB free","total":100,"done":0,"firmwareTotal":0,"firmwareDone":0,)"
       R"("failed":0,"added":0,"updated":0,"removed":0,"failures":[],"bytesDone":0,"bytesTotal":0,"speed":0,)"
       R"("current":[],"throttledUntil":"0001-01-01T00:00:00Z","startedAt":"2026-03-01T13:00:00.000000001+01:00",)"
       R"("finishedAt":"2026-03-01T13:00:02+01:00"})"},
      {"move done",
       {.Kind = syncer::JobKind::Move, .Phase = syncer::Phase::Done, .Total = 3, .Done = 3, .BytesDone = 300, .BytesTotal = 300,
        .StartedAt = at(0), .FinishedAt = at(1'500'000'000)},
       R"({"running":false,"kind":"move","phase":"done","total":3,"done":3,"firmwareTotal":0,"firmwareDone":0,)"
       R"("failed":0,"added":0,"updated":0,"removed":0,"failures":[],"bytesDone":300,"bytesTotal":300,"speed":0,)"
       R"("current":[],"throttledUntil":"0001-01-01T00:00:00Z","startedAt":"2026-03-01T13:00:00+01:00",)"
       R"("finishedAt":"2026-03-01T13:00:01.5+01:00"})"},
  };
  for (const auto& c : cases) {
    // doc dumps an ordered_json, so a plain string comparison checks member order and spacing as
    // well as values.
    EXPECT_EQ(doc(c.state), c.json) << c.name;
  }
}

TEST_F(SyncJSON, SpeedFigure) {
  struct Case {
    double speed;
    const char* text;
  };
  // Whole figures carry no fraction; others read back to the same value.
  const Case cases[] = {{0, "0"}, {300, "300"}, {810, "810"}, {567.5, "567.5"},
                        {0.1 + 0.2, "0.30000000000000004"}, {4503599627370496.0, "4503599627370496"}};
  for (const auto& c : cases) {
    auto j = nlohmann::ordered_json(syncer::State{.Speed = c.speed});
    EXPECT_EQ(util::Dump(j["speed"]), c.text) << c.speed;
    // The second check parses the whole document back with the plain json type and needs the exact
    // double, so 0.1 + 0.2 must print all 17 significant digits rather than a rounded 0.3.
    EXPECT_EQ(nlohmann::json::parse(util::Dump(j))["speed"].get<double>(), c.speed);
  }
}

TEST_F(SyncJSON, FetchState) {
  struct Case {
    const char* name;
    syncer::FetchState fetch;
    const char* json;
  };
  // An empty slug is left out, while running, done and throttledUntil are always present. The
  // rate-limited case puts errorCode and error before throttledUntil, and 60 s past the base time
  // prints as 13:01:00+01:00.
  const Case cases[] = {
      {"never fetched", {}, R"({"running":false,"done":false,"throttledUntil":"0001-01-01T00:00:00Z"})"},
      {"running", {.Slug = "tetris", .Running = true},
       R"({"slug":"tetris","running":true,"done":false,"throttledUntil":"0001-01-01T00:00:00Z"})"},
      {"done", {.Slug = "tetris", .Done = true},
       R"({"slug":"tetris","running":false,"done":true,"throttledUntil":"0001-01-01T00:00:00Z"})"},
      {"rate limited",
       {.Slug = "tetris", .ErrorCode = util::Code::RateLimited, .Error = "rate limited", .ThrottledUntil = at(60'000'000'000)},
       R"({"slug":"tetris","running":false,"done":false,"errorCode":"rate_limited","error":"rate limited",)"
       R"("throttledUntil":"2026-03-01T13:01:00+01:00"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doc(c.fetch), c.json) << c.name;
  }
}

TEST_F(SyncJSON, UpdateInfo) {
  struct Case {
    const char* name;
    syncer::UpdateInfo update;
    const char* json;
  };
  // Unlike the other documents, error comes last, after checkedAt, and only when it is non-empty;
  // 999'000'000 ns prints as the fraction .999.
  const Case cases[] = {
      {"never checked", {},
       R"({"checking":false,"available":false,"changes":0,"checkedAt":"0001-01-01T00:00:00Z"})"},
      {"checking", {.Checking = true},
       R"({"checking":true,"available":false,"changes":0,"checkedAt":"0001-01-01T00:00:00Z"})"},
      {"changes found", {.Available = true, .Changes = 7, .CheckedAt = at(999'000'000)},
       R"({"checking":false,"available":true,"changes":7,"checkedAt":"2026-03-01T13:00:00.999+01:00"})"},
      {"failed", {.CheckedAt = at(0), .Error = "get \"https://x/api/vovud\": context deadline exceeded"},
       R"({"checking":false,"available":false,"changes":0,"checkedAt":"2026-03-01T13:00:00+01:00",)"
       R"("error":"get \"https://x/api/vovud\": context deadline exceeded"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doc(c.update), c.json) << c.name;
  }
}

}  // namespace

// The state document's JSON: member order, omitted members, null logs, local times.
#include <gtest/gtest.h>

#include "flasher/state.h"
#include "scoped_env.h"
#include "util/json.h"

namespace {

using namespace std::chrono;

// 2026-03-01T12:00:00Z plus the given nanoseconds.
util::Time at(int64_t nanos) {
  // duration_cast truncates toward zero to the clock's tick, so the nine-digit fraction expected
  // from at(123'456'789) relies on that tick being one nanosecond.
  return util::Time(util::Time::Clock::time_point(
      duration_cast<util::Time::Clock::duration>(seconds(1772366400) + nanoseconds(nanos))));
}

class StateJSON : public ::testing::Test {
 protected:
  // The POSIX zone string "CET-1" is one hour east of UTC with no daylight-saving rule, so each
  // local time in the cases reads 13:00 at offset +01:00, whatever zone the machine uses.
  testenv::ScopedZone zone_{"CET-1"};  // so local times are known
};

// One row of ByteExact: a name shown on failure, the State to encode and the exact text it must
// give.
struct JSONCase {
  const char* name;
  flasher::State state;
  const char* json;
};

TEST_F(StateJSON, ByteExact) {
  const JSONCase cases[] = {
      {"idle", {.Stage = device::Stage::Idle},
       R"({"active":false,"stage":"idle","percent":0,"logs":null,)"
       R"("startedAt":"0001-01-01T00:00:00Z","endedAt":"0001-01-01T00:00:00Z"})"},
      {"flash writing",
       {.Active = true, .Kind = device::JobKind::Flash, .Slug = "tetris-2", .Port = "/dev/cu.usbmodem1101", .Stage = device::Stage::Writing,
        .Percent = 37, .Chip = "ESP32-C3", .MAC = "aa:bb:cc:dd:ee:ff", .Flash = "8MB",
        .Logs = {"Connecting...", ""}, .CardID = "keys", .StartedAt = at(500'000'000)},
       R"({"active":true,"kind":"flash","slug":"tetris-2","port":"/dev/cu.usbmodem1101","stage":"writing",)"
       R"("percent":37,"chip":"ESP32-C3","mac":"aa:bb:cc:dd:ee:ff","flash":"8MB","logs":["Connecting...",""],)"
       R"("cardid":"keys","startedAt":"2026-03-01T13:00:00.5+01:00","endedAt":"0001-01-01T00:00:00Z"})"},
      {"failed with markup in the error",
       {.Kind = device::JobKind::Flash, .Stage = device::Stage::Failed, .Percent = 12, .ErrorCode = util::Code::Other,
        .Error = "internal error: <bad> & \"worse\"\ntrace", .StartedAt = at(0), .EndedAt = at(123'456'789)},
       R"({"active":false,"kind":"flash","stage":"failed","percent":12,"errorCode":"other",)"
       R"("error":"internal error: \u003cbad\u003e \u0026 \"worse\"\ntrace","logs":null,)"
       R"("startedAt":"2026-03-01T13:00:00+01:00","endedAt":"2026-03-01T13:00:00.123456789+01:00"})"},
      {"restore with every member",
       {.Kind = device::JobKind::Restore, .Port = "/dev/ttyACM0", .Stage = device::Stage::Done, .Percent = 100, .Chip = "ESP32-C3",
        .MAC = "11:22:33:44:55:66", .Flash = "8MB", .Logs = {"[10:00:00] a"}, .Hint = "replug",
        .Session = "/b/20260301-130000-112233445566", .File = "/b/x.bin", .CardID = "blank_ff", .Cancelling = true,
        .CardIDOverwritten = true, .Restarted = true, .StartedAt = at(1'000'000), .EndedAt = at(61'000'000'000)},
       R"({"active":false,"kind":"restore","port":"/dev/ttyACM0","stage":"done","percent":100,"chip":"ESP32-C3",)"
       R"("mac":"11:22:33:44:55:66","flash":"8MB","logs":["[10:00:00] a"],"hint":"replug",)"
       R"("session":"/b/20260301-130000-112233445566","file":"/b/x.bin","cardid":"blank_ff","cancelling":true,)"
       R"("cardidOverwritten":true,"restarted":true,"startedAt":"2026-03-01T13:00:00.001+01:00",)"
       R"("endedAt":"2026-03-01T13:01:01+01:00"})"},
  };
  for (const auto& c : cases) {
    // ordered_json keeps members in the order the State conversion adds them, so comparing the
    // whole string also checks member order.
    EXPECT_EQ(util::Dump(nlohmann::ordered_json(c.state)), c.json) << c.name;
  }
}

}  // namespace

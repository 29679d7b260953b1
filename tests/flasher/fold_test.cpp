// Folding a job's events into the state document, and the log list's cap.
#include <gtest/gtest.h>

#include "fake_runner.h"
#include "flasher/manager.h"
#include "util/coded_error.h"
#include "util/json.h"

namespace {

using flashertest::FakeRunner;
using flashertest::logLine;
using flashertest::stage;
using flashertest::waitEnded;

// Runs one restore (or backup) whose runner emits `events` and returns `result`; gives the
// ended document without its times.
std::string fold(std::vector<device::Event> events, util::Status result = {}, bool backup = false) {
  // Each call gets its own runner, so the recorded calls and body belong to this one job only.
  auto runner = std::make_shared<FakeRunner>();
  // The body captures `events` and `result` by reference. That works because `fold` waits for the
  // job to end before its locals go out of scope.
  runner->body = [&](const util::Context&, const device::Emit& emit, device::StopSignal*) {
    for (const auto& e : events) emit(e);
    return result;
  };
  flasher::Manager m(runner);
  // Only the kind is set. A default restore request is enough, since the runner here ignores the
  // request and only replays the events.
  EXPECT_TRUE(m.StartRestore({.Kind = backup ? device::JobKind::Backup : device::JobKind::Restore}));
  // Snapshot is taken only after the end, so the document holds the final stage and percent rather
  // than a running state.
  waitEnded(m);
  // Start and end times change every run. Erasing them lets the rest of the ordered document be
  // compared to the fixed strings in the cases.
  nlohmann::ordered_json j = m.Snapshot();
  j.erase("startedAt");
  j.erase("endedAt");
  return util::Dump(j);
}

// One table row: the events the runner emits, the status it returns, and the exact ended document
// expected.
struct Case {
  const char* name;
  std::vector<device::Event> events;
  util::Status result;
  const char* want;
};

TEST(Fold, EventsShapeTheDocument) {
  const Case cases[] = {
      {"no events",
       {},
       {},
       R"({"active":false,"kind":"restore","stage":"done","percent":100,"logs":null})"},
      {"hint then connecting clears the hint",
       {{.Type = device::EventType::Hint, .Code = "multiple"}, stage(device::Stage::Connecting)},
       util::Fail(util::coded(util::Code::Connect, "no")),
       R"({"active":false,"kind":"restore","stage":"failed","percent":0,"errorCode":"connect","error":"no",)"
       R"("logs":null})"},
      {"hint with a port replaces the port",
       {{.Type = device::EventType::Hint, .Code = "code43", .Port = "/dev/cu.usbmodem9"}},
       util::Fail(util::coded(util::Code::NotFound, "gone")),
       R"({"active":false,"kind":"restore","port":"/dev/cu.usbmodem9","stage":"failed","percent":0,)"
       R"("errorCode":"not_found","error":"gone","logs":null,"hint":"code43"})"},
      {"hint without a port keeps the port",
       {{.Type = device::EventType::Hint, .Code = "code43", .Port = "/dev/a"}, {.Type = device::EventType::Hint, .Code = "replug"}},
       util::Fail(util::coded(util::Code::NotFound, "gone")),
       R"({"active":false,"kind":"restore","port":"/dev/a","stage":"failed","percent":0,)"
       R"("errorCode":"not_found","error":"gone","logs":null,"hint":"replug"})"},
      {"identified clears the hint",
       {{.Type = device::EventType::Hint, .Code = "replug"}, {.Type = device::EventType::Identified, .Chip = "ESP32-C3", .MAC = "m", .Flash = "8MB"}},
       util::Fail(util::Errorf("plain")),
       R"({"active":false,"kind":"restore","stage":"failed","percent":0,"chip":"ESP32-C3","mac":"m",)"
       R"("flash":"8MB","errorCode":"other","error":"plain","logs":null})"},
      {"stages that zero the percent",
       {{.Type = device::EventType::Progress, .Percent = 70}, stage(device::Stage::Backup), {.Type = device::EventType::Progress, .Percent = 30},
        stage(device::Stage::Writing), {.Type = device::EventType::Progress, .Percent = 80}, stage(device::Stage::Verifying)},
       util::Fail(util::Errorf("x")),
       R"({"active":false,"kind":"restore","stage":"failed","percent":0,"errorCode":"other","error":"x",)"
       R"("logs":null})"},
      {"resetting keeps the percent",
       {{.Type = device::EventType::Progress, .Percent = 64}, stage(device::Stage::Resetting)},
       util::Fail(util::Errorf("x")),
       R"({"active":false,"kind":"restore","stage":"failed","percent":64,"errorCode":"other","error":"x",)"
       R"("logs":null})"},
      {"cardid unknown with overwrite is not overwritten",
       {{.Type = device::EventType::CardID, .Status = "unknown", .Overwrite = true}},
       {},
       R"({"active":false,"kind":"restore","stage":"done","percent":100,"logs":null,"cardid":"unknown"})"},
      {"cardid keys with overwrite",
       {{.Type = device::EventType::CardID, .Status = "keys", .Overwrite = true}},
       {},
       R"({"active":false,"kind":"restore","stage":"done","percent":100,"logs":null,"cardid":"keys",)"
       R"("cardidOverwritten":true})"},
      {"cardid keys kept",
       {{.Type = device::EventType::CardID, .Status = "keys", .Overwrite = false}},
       {},
       R"({"active":false,"kind":"restore","stage":"done","percent":100,"logs":null,"cardid":"keys"})"},
      {"complete: empty session keeps the session, empty file clears the file",
       {{.Type = device::EventType::Complete, .Session = "/b/s1", .File = "/b/s1/x.bin", .CardID = "keys", .Restarted = true},
        {.Type = device::EventType::Complete, .MAC = "ignored", .Restarted = false}},
       {},
       R"({"active":false,"kind":"backup","stage":"done","percent":100,"logs":null,"session":"/b/s1",)"
       R"("cardid":"keys"})"},
      {"complete cardid replaces the cardid event's",
       {{.Type = device::EventType::CardID, .Status = "keys", .Overwrite = true},
        {.Type = device::EventType::Complete, .CardID = "blank_ff", .Restarted = true}},
       {},
       R"({"active":false,"kind":"backup","stage":"done","percent":100,"logs":null,"cardid":"blank_ff",)"
       R"("cardidOverwritten":true,"restarted":true})"},
      {"complete does not end the job",
       {{.Type = device::EventType::Complete, .Restarted = true}},
       util::Fail(util::coded(util::Code::Backup, "late")),
       R"({"active":false,"kind":"backup","stage":"failed","percent":0,"errorCode":"backup","error":"late",)"
       R"("logs":null,"restarted":true})"},
      {"logs, empty lines included; an event of no type ignored",
       {logLine("one"), logLine(""), {.Stage = device::Stage::Writing, .Message = "m", .Code = "c"}},
       {},
       R"({"active":false,"kind":"restore","stage":"done","percent":100,"logs":["one",""]})"},
  };
  // The job kind is not a field of the case; it comes from the expected string. The three rows
  // whose `want` holds "kind":"backup" start a Backup job and the rest a Restore.
  for (const auto& c : cases) {
    bool backup = std::string_view(c.want).find(R"("kind":"backup")") != std::string_view::npos;
    EXPECT_EQ(fold(c.events, c.result, backup), c.want) << c.name;
  }
}

TEST(Fold, LogListIsCappedAndTrimmedByAHundred) {
  struct Case {
    // `lines` is how many lines the runner emits; `kept`, `first` and `last` describe the list
    // left at the end.
    int lines;
    size_t kept;
    int first, last;
  };
  const Case cases[] = {
      {400, 400, 1, 400},
      {401, 301, 101, 401},
      {500, 400, 101, 500},
      {501, 301, 201, 501},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<FakeRunner>();
    runner->body = [&](const util::Context&, const device::Emit& emit, device::StopSignal*) {
      // Lines are numbered from 1, so `first` and `last` compare directly against the kept list's
      // ends.
      for (int i = 1; i <= c.lines; i++) emit(logLine("line " + std::to_string(i)));
      return util::Status{};
    };
    flasher::Manager m(runner);
    // An empty request starts a restore; a successful start here is a precondition for reading the
    // logs.
    ASSERT_TRUE(m.StartRestore({}));
    waitEnded(m);
    // `Logs` is read only after the job ended, so no further lines can arrive.
    auto logs = m.Snapshot().Logs;
    ASSERT_EQ(logs.size(), c.kept) << c.lines;
    EXPECT_EQ(logs.front(), "line " + std::to_string(c.first)) << c.lines;
    EXPECT_EQ(logs.back(), "line " + std::to_string(c.last)) << c.lines;
  }
}

}  // namespace

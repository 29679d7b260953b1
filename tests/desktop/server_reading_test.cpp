// The library's index while it is read: no request waits for a read, every read of the
// configured folder says so, a read that failed is not made again while the file stays as it
// was, and one answer never pairs one folder with another's figures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "firmware/sha256.h"
#include "held_reads.h"
#include "server_rig.h"
#include "support/poll.h"
#include "syncer/meta.h"

namespace desktoptest {
namespace {

constexpr const char* kStillReading = "{\"code\":\"loading\",\"error\":\"the library is still being read\"}\n";

class ServerReading : public ServerRig {
 protected:
  nlohmann::json library() {
    auto r = get("/api/state");
    EXPECT_TRUE(r && r->status == 200);
    return r && r->status == 200 ? nlohmann::json::parse(r->body)["library"] : nlohmann::json();
  }

  // A request on a connection of its own, answered on a thread of the test's.
  std::future<httplib::Result> ask(std::string path, std::string body = "") {
    return std::async(std::launch::async, [this, path = std::move(path), body = std::move(body)] {
      httplib::Client own("127.0.0.1", listener->Port());
      own.set_read_timeout(120, 0);
      return body.empty() ? own.Get(path, tokenHeader()) : own.Post(path, tokenHeader(), body, "application/json");
    });
  }

  // A few polls of the state and the catalog, each showing that there is no index and that
  // none is being read.
  void pollShowsNoIndex() {
    for (int i = 0; i < 5; i++) {
      auto shown = library();
      EXPECT_EQ(shown["hasIndex"], false);
      EXPECT_FALSE(shown.contains("loading"));
      auto r = get("/api/catalog");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 404);
    }
  }

  static bool answered(std::future<httplib::Result>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  httplib::Result switchTo(const fs::path& dir) {
    return post("/api/library/set", nlohmann::json{{"dir", dir.string()}, {"mode", "switch"}}.dump());
  }

  // A folder with an index of these plays, not yet the library.
  fs::path folder(const std::string& name, library::Index index) {
    fs::path dir = scratch / name;
    EXPECT_TRUE(library::Library{dir.string()}.SaveIndex(index).has_value());
    return dir;
  }

  // An index of every play the site lists, at the revisions listed: an update check of it finds
  // nothing new.
  library::Index siteIndex() const {
    std::vector<library::Play> plays;
    const community::CatalogState at = site->State();
    for (int i : site->catalog().Listed(at)) {
      community::Play listed = site->catalog().PlayAt(i, at, "", false);
      library::Play p = TestPlay(listed.id, listed.slug);
      p.RevisionID = listed.revisionId;
      plays.push_back(std::move(p));
    }
    return TestIndex(std::move(plays));
  }

  // Waits until the file system's clock has passed the file's last change of status, so that
  // the next change shows in its change time.
  void pastStatusChangeOf(const fs::path& file) {
    struct stat was {};
    ASSERT_EQ(::stat(file.c_str(), &was), 0);
    const fs::path probe = scratch / "clock-probe";
    ASSERT_TRUE(testsupport::WaitFor([&] {
      put(probe, "");
      struct stat now {};
      return ::stat(probe.c_str(), &now) == 0 &&
             std::tie(now.st_ctim.tv_sec, now.st_ctim.tv_nsec) > std::tie(was.st_ctim.tv_sec, was.st_ctim.tv_nsec);
    }));
  }

  // The play's firmware in the folder, with its recorded digest and size.
  static void downloaded(const fs::path& lib, const std::string& slug) {
    testimage::Bytes image = testimage::Image{.segments = {48, 16}}.Build();
    fs::create_directories(lib / "vovud" / slug);
    testimage::writeFile(lib / "vovud" / slug / "firmware.bin", image);
    syncer::metaFile meta;
    meta.Local.SHA256 = firmware::Sha256Hex(image);
    meta.Local.FirmwareSize = static_cast<int64_t>(image.size());
    put(lib / "vovud" / slug / "meta.json", syncer::encodeMeta(meta));
  }
};

// While the library's index is read (the read held), every request that needs it answers at
// once, more of them than the listener has threads: the catalog, a flash and a play's page
// answer that the library is still being read, an update check is taken and waits for the index
// on its own thread, and a fresh state request says the library is loading. Once the read ends
// each of them goes through.
TEST_F(ServerReading, NoRequestWaitsForTheIndexToBeRead) {
  HeldReads reads;
  std::mutex openedMu;
  std::vector<std::string> opened;
  remake({.OpenURL =
              [&](const std::string& url) -> util::Status {
                std::lock_guard lock(openedMu);
                opened.push_back(url);
                return {};
              }},
         "", reads.Reader());
  fs::path lib = folder("library", TestIndex({TestPlay(1, "p1", true)}));
  downloaded(lib, "p1");

  reads.Arm();
  auto switched = switchTo(lib);
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->status, 200);
  ASSERT_TRUE(testsupport::WaitFor([&] { return reads.Held(); }));

  struct Door {
    const char* name;
    std::string path, body;
    int status;
    const char* answer;  // nullptr: not looked at
  };
  const std::string play = R"({"slug":"p1","port":"/dev/ttyACM0"})";
  const std::vector<Door> doors = {
      {"catalog", "/api/catalog", "", 503, kStillReading},
      {"flash", "/api/flash/start", play, 503, kStillReading},
      {"open-web", "/api/open-web", play, 503, kStillReading},
      {"update check", "/api/update/check", "{}", 200, "{\"ok\":true}\n"},
  };
  std::vector<std::pair<const Door*, std::future<httplib::Result>>> asked;
  for (int i = 0; i < 2 * desktop::Loopback::kHandlerThreads; i++) {
    for (const Door& d : doors) asked.emplace_back(&d, ask(d.path, d.body));
  }
  for (auto& [door, answer] : asked) {
    SCOPED_TRACE(door->name);
    ASSERT_TRUE(testsupport::WaitFor([&] { return answered(answer); })) << "it waited for the read";
  }
  auto fresh = ask("/api/state");
  ASSERT_TRUE(testsupport::WaitFor([&] { return answered(fresh); })) << "a fresh state request waited";
  EXPECT_FALSE(reads.Count() > 1) << "one read for them all";
  for (auto& [door, answer] : asked) {
    SCOPED_TRACE(door->name);
    auto r = answer.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, door->status);
    EXPECT_EQ(r->body, door->answer);
    EXPECT_EQ(r->get_header_value("Retry-After"), door->status == 503 ? "1" : "");
  }
  auto st = fresh.get();
  ASSERT_TRUE(st);
  auto shown = nlohmann::json::parse(st->body)["library"];
  EXPECT_EQ(shown["dir"], lib.string());
  EXPECT_EQ(shown["loading"], true);
  EXPECT_EQ(shown["hasIndex"], false);
  EXPECT_EQ(site->Count(community::Kind::Listing), 0);
  {
    std::lock_guard lock(openedMu);
    EXPECT_TRUE(opened.empty());
  }

  reads.Release();
  // The update check taken meanwhile runs once the index is read.
  EXPECT_TRUE(testsupport::WaitFor([&] { return !sync->Update().CheckedAt.IsZero() && !sync->Update().Checking; }));
  EXPECT_EQ(site->Count(community::Kind::Listing), 1) << "the checks asked for meanwhile make one";
  EXPECT_EQ(catalog()->status, 200);
  EXPECT_EQ(post("/api/open-web", play)->body, "{\"ok\":true}\n");
  {
    std::lock_guard lock(openedMu);
    EXPECT_EQ(opened, std::vector<std::string>{site->Origin() + "/vovud/1/"});
  }
  EXPECT_EQ(post("/api/flash/start", play)->body, "{\"ok\":true}\n");
  flashertest::waitEnded(*flash);
  EXPECT_EQ(reads.Count(), 1);
}

// Every read of the configured folder says so, not only its first: a switch back to a folder
// read before, and a job's reload after its index write. Meanwhile the figures are those of the
// index read before, so a page that shows that index need not blank it, and one that has none
// waits rather than ask for the catalog.
TEST_F(ServerReading, EveryReadOfTheConfiguredFolderSaysLoading) {
  HeldReads reads;
  remake({}, "", reads.Reader());
  fs::path big = folder("big", TestIndex({TestPlay(1, "one"), TestPlay(2, "two", true)}));
  fs::path small = folder("small", TestIndex({TestPlay(3, "three")}));
  for (const fs::path& dir : {big, small}) {
    ASSERT_EQ(switchTo(dir)->status, 200);
    ASSERT_TRUE(testsupport::WaitFor([&] { return library()["dir"] == dir.string() && !library().contains("loading") && library()["hasIndex"] == true; }));
  }

  struct Case {
    const char* name;
    std::function<void()> read;  // starts a read of the big library again, which is held
  };
  std::jthread reload;
  const std::vector<Case> cases = {
      {"switched back", [&] { EXPECT_EQ(switchTo(big)->status, 200); }},
      {"read again after a job's index write", [&] { reload = std::jthread([&] { server->Invalidate(); }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reads.Arm();
    c.read();
    ASSERT_TRUE(testsupport::WaitFor([&] { return reads.Held(); }));
    auto during = library();
    EXPECT_EQ(during["dir"], big.string());
    EXPECT_EQ(during["loading"], true);
    EXPECT_EQ(during["hasIndex"], true);
    EXPECT_EQ(during["vovud"], 2);
    EXPECT_EQ(during["ready"], 1);
    auto r = get("/api/catalog");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    reads.Release();
    if (reload.joinable()) reload.join();
    ASSERT_TRUE(testsupport::WaitFor([&] { return !library().contains("loading"); }));
    EXPECT_EQ(library()["vovud"], 2);
    EXPECT_EQ(catalog()->status, 200);
  }
}

// A read that failed is made again only when the index file changes (its device, inode, size,
// modification time or status change time) or the user opens the folder again; meanwhile the
// state says there is no index, and polls cost nothing. A missing index is the same: one that
// appears later shows.
TEST_F(ServerReading, AFailedReadIsNotMadeAgainWhileTheIndexFileStaysAsItWas) {
  HeldReads reads;
  remake({}, "", reads.Reader());
  const fs::path lib = scratch / "library";
  fs::create_directories(lib);
  const fs::path file = lib / "index.json";
  const std::string broken = "{\"version\":1,\"vovud\":[";
  // Waits until a read ends after `before` reads began, and the state shows its outcome.
  auto readAgain = [&](int before) {
    EXPECT_TRUE(testsupport::WaitFor([&] {
      // Counted first: a read begun by then has ended once the state no longer says loading.
      // The state is asked every time, since each request has the file looked at again.
      const int begun = reads.Count();
      return !library().contains("loading") && begun > before;
    }));
    return reads.Count() - before;
  };

  // Missing, opened by the user: one read.
  ASSERT_EQ(switchTo(lib)->status, 200);
  EXPECT_EQ(readAgain(0), 1);
  pollShowsNoIndex();
  EXPECT_EQ(reads.Count(), 1) << "a missing index is not looked for by reading again";

  struct Change {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Change> changes = {
      {"appears, broken", [&] { put(file, broken); }},
      {"modified, same size", [&] {
         struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       }},
      {"replaced by another file", [&] {
         put(scratch / "other.json", broken);
         fs::rename(scratch / "other.json", file);
       }},
      {"grown", [&] { put(file, broken + " "); }},
      {"its mode changed", [&] {
         pastStatusChangeOf(file);
         ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
       }},
      {"rewritten in place, its size and modification time put back", [&] {
         struct stat was {};
         ASSERT_EQ(::stat(file.c_str(), &was), 0);
         pastStatusChangeOf(file);
         put(file, broken + "[");  // as long as the grown one
         const struct timespec times[2] = {{0, UTIME_OMIT}, was.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         struct stat now {};
         ASSERT_EQ(::stat(file.c_str(), &now), 0);
         ASSERT_EQ(now.st_ino, was.st_ino);
         ASSERT_EQ(now.st_size, was.st_size);
       }},
      {"opened again by the user", [&] { ASSERT_EQ(switchTo(lib)->status, 200); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    const int before = reads.Count();
    quiet();
    c.make();
    // The next request sees the change; the read it has made fails again.
    (void)library();
    EXPECT_EQ(readAgain(before), 1);
    pollShowsNoIndex();
    EXPECT_EQ(reads.Count(), before + 1);
  }

  // Mended: it shows.
  library::Index mended = TestIndex({TestPlay(1, "one")});
  ASSERT_TRUE(library::Library{lib.string()}.SaveIndex(mended).has_value());
  (void)library();
  EXPECT_TRUE(testsupport::WaitFor([&] { return library()["hasIndex"] == true; }));
  EXPECT_EQ(library()["vovud"], 1);
  EXPECT_EQ(catalog()->status, 200);
}

// Choosing again the folder whose index is being read does not start its read over.
TEST_F(ServerReading, ChoosingTheFolderBeingReadDoesNotReadItAgain) {
  HeldReads reads;
  remake({}, "", reads.Reader());
  fs::path lib = folder("library", TestIndex({TestPlay(1, "one")}));
  reads.Arm();
  ASSERT_EQ(switchTo(lib)->status, 200);
  ASSERT_TRUE(testsupport::WaitFor([&] { return reads.Held(); }));
  for (int i = 0; i < 3; i++) {
    auto again = switchTo(lib);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(library()["loading"], true);
  }
  reads.Release();
  EXPECT_TRUE(testsupport::WaitFor([&] { return library()["hasIndex"] == true; }));
  EXPECT_EQ(catalog()->status, 200);
  EXPECT_EQ(reads.Count(), 1);

  // Chosen again once read, it is read anew: the user may mean the file changed.
  ASSERT_EQ(switchTo(lib)->status, 200);
  EXPECT_TRUE(testsupport::WaitFor([&] { return reads.Count() == 2 && !library().contains("loading"); }));
}

// One answer reads the settings once: while the library folder changes back and forth, a state
// answer never shows one folder with the other's figures, and a flash never takes a play from
// one folder's index and its firmware from the other folder.
TEST_F(ServerReading, OneAnswerReadsTheSettingsOnce) {
  fs::path a = folder("a", TestIndex({TestPlay(1, "p")}));
  fs::path b = folder("b", TestIndex({TestPlay(2, "q"), TestPlay(3, "r")}));
  downloaded(b, "p");  // b's firmware of a play only a's index lists
  for (const fs::path& dir : {a, b}) {
    setLibraryDir(dir.string());
    server->Invalidate();
  }

  std::atomic<bool> done{false};
  std::thread flipper([&] {
    for (int i = 0; !done; i++) setLibraryDir((i % 2 == 0 ? a : b).string());
  });
  constexpr int kClients = 4;
  constexpr int kStates = 40;  // each
  std::atomic<int> mixed{0}, shown{0}, flashes{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      httplib::Client own("127.0.0.1", listener->Port());
      own.set_keep_alive(true);
      for (int i = 0; i < kStates; i++) {
        if (c == 0 && i % 4 == 0) {
          // Answers "still being read", "not_ready" (a) or "not_found" (b), never a start.
          auto r = own.Post("/api/flash/start", tokenHeader(), R"({"slug":"p","port":"/dev/ttyACM0"})", "application/json");
          if (r && r->status == 200) flashes++;
          continue;
        }
        auto r = own.Get("/api/state", tokenHeader());
        if (!r || r->status != 200) continue;
        auto lib = nlohmann::json::parse(r->body)["library"];
        if (lib["hasIndex"] != true) continue;
        shown++;
        if (lib["vovud"] != (lib["dir"] == a.string() ? 1 : 2)) mixed++;
      }
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  flipper.join();
  EXPECT_GT(shown, 0);
  EXPECT_EQ(mixed, 0) << "of " << shown << " answers with figures";
  EXPECT_EQ(flashes, 0);
  flashertest::waitEnded(*flash);
}

// A read that hangs (a stalled network mount) holds up only itself: another folder chosen
// meanwhile, on the settings or the welcome page, is read and shows, so is the stalled folder
// chosen again after it, and a sync's index write has its index read again, while the hung read
// goes on. Once it ends, late, what it read is never cached.
TEST_F(ServerReading, AReadThatHangsHoldsUpNoOtherRead) {
  // Before the reads: the held read is released before they are waited for, whatever happens.
  std::jthread hung;
  std::future<void> rewritten;
  HeldReads reads;
  remake({}, "", reads.Reader());
  fs::path stalled = folder("stalled", TestIndex({TestPlay(1, "one")}));
  fs::path other = folder("other", TestIndex({TestPlay(2, "two"), TestPlay(3, "three", true)}));
  ASSERT_EQ(switchTo(stalled)->status, 200);
  ASSERT_TRUE(testsupport::WaitFor([&] { return library()["hasIndex"] == true; }));

  // Read again after a sync's index write, as its hook does on the job thread: the read hangs.
  reads.Arm();
  hung = std::jthread([&] { server->Invalidate(); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return reads.Held(); }));

  ASSERT_EQ(switchTo(other)->status, 200);
  EXPECT_TRUE(testsupport::WaitFor([&] {
    auto shown = library();
    return shown["dir"] == other.string() && shown["hasIndex"] == true && !shown.contains("loading");
  })) << "the other folder's read waited for the one that hangs";
  EXPECT_EQ(library()["vovud"], 2);
  auto listed = catalog();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200);
  EXPECT_EQ(nlohmann::json::parse(listed->body)["vovud"].size(), 2u);

  // Back to the folder whose read hangs, and away again: each choice is read beside the hung
  // read, at once.
  for (const fs::path& dir : {stalled, other}) {
    ASSERT_EQ(switchTo(dir)->status, 200);
    EXPECT_TRUE(testsupport::WaitFor([&] {
      auto shown = library();
      return shown["dir"] == dir.string() && shown["hasIndex"] == true && !shown.contains("loading");
    })) << dir << ": its read waited for the one that hangs";
  }
  EXPECT_TRUE(reads.Held());

  // The other folder's index written by a sync: the hook returns once it is read again.
  rewritten = std::async(std::launch::async, [&] { server->Invalidate(); });
  EXPECT_TRUE(testsupport::WaitFor([&] { return rewritten.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
      << "a sync's index hook waited for the read that hangs";
  EXPECT_TRUE(reads.Held());

  // The hung read ends: it read the stalled folder, no longer the library.
  reads.Release();
  hung.join();
  rewritten.wait();
  const int readsSoFar = reads.Count();
  auto shown = library();
  EXPECT_EQ(shown["dir"], other.string());
  EXPECT_EQ(shown["vovud"], 2);
  EXPECT_FALSE(shown.contains("loading"));
  listed = catalog();
  ASSERT_TRUE(listed);
  EXPECT_EQ(nlohmann::json::parse(listed->body)["vovud"].size(), 2u);
  EXPECT_EQ(reads.Count(), readsSoFar) << "the cached index was replaced by the late one, and read again";
}

// A read that breaks (an exception in the reader: memory running out on a huge index, a flaw) is
// remembered like any other failed read: the state says there is no index, and the polls read
// nothing, until the file changes or the user opens the folder again.
TEST_F(ServerReading, AReadThatBreaksIsNotMadeAgainWhileTheIndexFileStaysAsItWas) {
  HeldReads reads;
  remake({}, "", reads.Reader());
  fs::path lib = folder("library", TestIndex({TestPlay(1, "one")}));
  reads.Arm(true);
  reads.Release();  // the next read breaks at once
  ASSERT_EQ(switchTo(lib)->status, 200);
  ASSERT_TRUE(testsupport::WaitFor([&] { return reads.Count() == 1 && !library().contains("loading"); }));
  ASSERT_NO_FATAL_FAILURE(pollShowsNoIndex());
  // An update check asked meanwhile gets the failure too, without a read.
  EXPECT_EQ(post("/api/update/check", "{}")->status, 200);
  EXPECT_EQ(reads.Count(), 1) << "the read that broke was made again";

  // Opened again by the user: read anew, and it shows.
  ASSERT_EQ(switchTo(lib)->status, 200);
  EXPECT_TRUE(testsupport::WaitFor([&] { return library()["hasIndex"] == true; }));
  EXPECT_EQ(catalog()->status, 200);
  EXPECT_EQ(reads.Count(), 2);
}

// Why an index could not be read is told in the log, once for each read that failed, which is
// once for each version of the file: the page only shows that there is no index. A missing index
// is no fault, and a refused one is told where it was refused, not twice.
TEST_F(ServerReading, WhyAnIndexWasNotReadIsToldOnce) {
  HeldReads reads;
  remake({}, "", reads.Reader());
  struct Case {
    const char* name;
    std::function<void(const fs::path& lib)> make;
    const char* cause;  // what the line tells; nullptr: no line
  };
  const std::vector<Case> cases = {
      {"broken", [](const fs::path& lib) { put(lib / "index.json", "{\"version\":1,\"vovud\":["); }, "parse"},
      {"of another version", [](const fs::path& lib) { put(lib / "index.json", "{\"version\":99,\"vovud\":[]}"); }, "version"},
      {"the reader broke", [&](const fs::path& lib) {
         ASSERT_TRUE(library::Library{lib.string()}.SaveIndex(*std::make_unique<library::Index>(TestIndex({}))).has_value());
         reads.Arm(true);
         reads.Release();
       },
       "internal error: the reader broke"},
      {"missing", [](const fs::path& lib) { fs::create_directories(lib); }, nullptr},
      {"a link", [&](const fs::path& lib) {
         put(scratch / "elsewhere.json", "{}");
         fs::create_directories(lib);
         fs::create_symlink(scratch / "elsewhere.json", lib / "index.json");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path lib = scratch / c.name;
    c.make(lib);
    const int before = reads.Count();
    quiet();  // nothing begun before the switch reads the folder chosen
    testing::internal::CaptureStderr();
    ASSERT_EQ(switchTo(lib)->status, 200);
    EXPECT_TRUE(testsupport::WaitFor([&] { return reads.Count() > before && !library().contains("loading"); }));
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(library()["hasIndex"], false);
      EXPECT_EQ(get("/api/catalog")->status, 404);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string told = "library index of " + lib.string() + " not read: ";
    size_t lines = 0;
    size_t at = std::string::npos;
    for (size_t from = log.find(told); from != std::string::npos; from = log.find(told, from + 1)) {
      if (lines++ == 0) at = from;
    }
    if (c.cause == nullptr) {
      EXPECT_EQ(lines, 0u) << log;
      continue;
    }
    EXPECT_EQ(lines, 1u) << log;
    if (at != std::string::npos) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      EXPECT_NE(line.find(c.cause), std::string::npos) << line;
    }
  }
}

// An index refused because another account owned it shows once it is the user's again: a change
// of owner changes nothing but the file's status change time.
TEST_F(ServerReading, AnIndexRefusedForItsOwnerShowsOnceGivenBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  HeldReads reads;
  remake({}, "", reads.Reader());
  fs::path lib = folder("library", TestIndex({TestPlay(1, "one")}));
  const fs::path file = lib / "index.json";
  ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
  ASSERT_EQ(switchTo(lib)->status, 200);
  ASSERT_TRUE(testsupport::WaitFor([&] { return reads.Count() == 1 && !library().contains("loading"); }));
  EXPECT_EQ(library()["hasIndex"], false);

  pastStatusChangeOf(file);
  quiet();
  ASSERT_EQ(::chown(file.c_str(), ::geteuid(), ::getegid()), 0);
  EXPECT_TRUE(testsupport::WaitFor([&] { return library()["hasIndex"] == true; }));
  EXPECT_EQ(library()["vovud"], 1);
  EXPECT_EQ(reads.Count(), 2);
}

// An update check checks the index of the folder configured, read since the last write of it:
// one asked while the library is read is not answered with the index of a folder chosen away
// from, nor with the index that a sync's write replaced; and one asked for the folder chosen
// since is not lost.
TEST_F(ServerReading, AnUpdateCheckChecksTheIndexOfTheFolderConfigured) {
  struct Case {
    const char* name;
    // Once the check waits for the read of the first folder, which is held: the library
    // changes, and its index, of every play the site lists, is read.
    std::function<void(const fs::path& first, std::jthread& rewrite)> change;
  };
  const std::vector<Case> cases = {
      {"another folder chosen", [&](const fs::path&, std::jthread&) {
         fs::path second = folder("second", siteIndex());
         ASSERT_EQ(switchTo(second)->status, 200);
         EXPECT_EQ(post("/api/update/check", "{}")->status, 200);
       }},
      {"the index written again", [&](const fs::path& first, std::jthread& rewrite) {
         library::Index now = siteIndex();
         ASSERT_TRUE(library::Library{first.string()}.SaveIndex(now).has_value());
         // The sync's hook: it returns once the written index is read, beside the held read.
         auto hooked = std::make_shared<std::atomic<bool>>(false);
         rewrite = std::jthread([&, hooked] {
           server->Invalidate();
           hooked->store(true);
         });
         EXPECT_TRUE(testsupport::WaitFor([&] { return hooked->load(); })) << "the hook waited for the held read";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::jthread hook, rewrite;  // before the reads: the held read is released before they end
    HeldReads reads;
    remake({}, "", reads.Reader());
    // Nothing of what the site lists: checked, everything is new.
    fs::path first = folder(std::string("first ") + c.name, TestIndex({}));
    ASSERT_EQ(switchTo(first)->status, 200);
    ASSERT_TRUE(testsupport::WaitFor([&] { return library()["hasIndex"] == true; }));
    const int64_t listings = site->Count(community::Kind::Listing);

    reads.Arm();
    hook = std::jthread([&] { server->Invalidate(); });
    ASSERT_TRUE(testsupport::WaitFor([&] { return reads.Held(); }));
    EXPECT_EQ(post("/api/update/check", "{}")->status, 200);
    c.change(first, rewrite);
    reads.Release();
    hook.join();
    if (rewrite.joinable()) rewrite.join();

    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return site->Count(community::Kind::Listing) > listings && !sync->Update().Checking; }))
        << "no check was made";
    auto update = sync->Update();
    EXPECT_EQ(update.Error, "");
    EXPECT_EQ(update.Changes, 0) << "the index checked was not the library's";
    EXPECT_FALSE(update.Available);
    remake();  // its checks end with it
    EXPECT_EQ(site->Count(community::Kind::Listing), listings + 1);
  }
}

}  // namespace
}  // namespace desktoptest

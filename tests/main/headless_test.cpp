// The program's loopback mode as a process: the announce line, the listener's address rules and
// Host check, the single-instance lock and the ends by signal.
#include <httplib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "community/site.h"
#include "image_builder.h"
#include "process.h"

namespace programtest {
namespace {

// "2026/03/14 09:00:00 message\n": the process log's line.
bool isLogLine(const std::string& text, const std::string& message) {
  static const std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} (.*)\n");
  std::smatch m;
  return std::regex_match(text, m, line) && m[1] == message;
}

class Headless : public testing::Test {
 protected:
  void SetUp() override { fs::create_directory(home); }

  std::unique_ptr<Process> start(const Args& args, const std::string& name = "ovelio") {
    return std::make_unique<Process>(args, home, scratch.path(), name);
  }

  // The port of the announce line, checking the line whole; 0 when there is none.
  static int announcedPort(Process& p) {
    std::string line = p.WaitForLine();
    std::smatch m;
    static const std::regex announce("Ovelio 玩法社区 0\\.4\\.1 http://127\\.0\\.0\\.1:(\\d+)/\n");
    EXPECT_TRUE(std::regex_match(line, m, announce)) << line << p.Err();
    if (m.empty()) return 0;
    int port = std::stoi(m[1]);
    EXPECT_GT(port, 0);
    return port;
  }

  // A library holding this index, set in a state folder made as the program makes it (so no
  // line about its mode is logged).
  void configured(const std::string& index) {
    fs::path lib = scratch / "library";
    fs::create_directories(lib);
    std::ofstream(lib / "index.json") << index;
    fs::create_directories(state);
    fs::permissions(state, fs::perms::owner_all);
    std::ofstream(state / "settings.json") << R"({"libraryDir":")" + lib.string() + R"(","language":"auto"})";
  }

  // The environment that preloads this library in front of the C library.
  static std::vector<std::string> preloading(const std::string& library) {
    std::vector<std::string> env = {"LD_PRELOAD=" + library};
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's runtime otherwise insists on being the first library loaded.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
#endif
    return env;
  }

  // Whether another open file could take the lock now.
  static bool lockFree(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  testimage::TempDir scratch;
  fs::path home = scratch / "home";
  fs::path state = home / ".config/Tallowick/Ovelio Vezed";
};

TEST_F(Headless, AnnouncesAFreeLoopbackPortAndServesThePageBehindTheHostCheck) {
  auto p = start({"-headless"});
  int port = announcedPort(*p);
  ASSERT_GT(port, 0);
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(state / "instance.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(lockFree(state / "instance.lock"));

  httplib::Client c("127.0.0.1", port);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page->body, m, std::regex("content=\"([0-9a-f]{48})\"")));
  std::string token = m[1];

  auto st = c.Get("/api/state", {{"X-Vezed-Token", token}});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);
  EXPECT_NE(st->body.find("\"version\":\"0.4.1\""), std::string::npos);
  EXPECT_NE(st->body.find("\"native\":false"), std::string::npos);

  // The open-web step of a headless run only logs; here there is no play to open.
  auto web = c.Post("/api/open-web", {{"X-Vezed-Token", token}}, "{\"slug\":\"p1\"}", "application/json");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->body, "{\"code\":\"other\",\"error\":\"file does not exist\"}\n");

  for (const std::string& host : {"localhost:" + std::to_string(port), std::string("127.0.0.1"),
                                  "127.0.0.1:" + std::to_string(port + 1), "[::1]:" + std::to_string(port)}) {
    SCOPED_TRACE(host);
    auto r = c.Get("/", {{"Host", host}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "Invalid Host\n");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  }

  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Err(), "");
  EXPECT_TRUE(fs::exists(state / "instance.lock"));
  EXPECT_TRUE(lockFree(state / "instance.lock"));
}

TEST_F(Headless, TheListenerMustBeTheIPv4LoopbackAddress) {
  for (const char* listen :
       {"localhost:0", ":0", "0.0.0.0:0", "127.0.0.1", "[::1]:0", "127.0.0.2:0", "127.0.0.1:0:0", "127.0.0.1.:0"}) {
    SCOPED_TRACE(listen);
    auto p = start({"-headless", "-listen", listen});
    EXPECT_EQ(p->Wait(), 1);
    EXPECT_TRUE(isLogLine(p->Err(), "the UI listener must use 127.0.0.1")) << p->Err();
    EXPECT_EQ(p->Out(), "");
  }
  // A port that is taken is the listener's own error.
  auto first = start({"-headless", "-state-dir", (scratch / "one").string()}, "one");
  int port = announcedPort(*first);
  auto taken = start(
      {"-headless", "-listen", "127.0.0.1:" + std::to_string(port), "-state-dir", (scratch / "two").string()}, "two");
  EXPECT_EQ(taken->Wait(), 1);
  EXPECT_NE(taken->Err().find("Address already in use"), std::string::npos) << taken->Err();

  // A chosen free port is used as given.
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  auto chosen = start(
      {"-headless", "-listen=127.0.0.1:" + std::to_string(port), "-state-dir", (scratch / "two").string()}, "three");
  EXPECT_EQ(announcedPort(*chosen), port);
}

TEST_F(Headless, ASecondInstanceOfTheSameStateFolderStops) {
  auto first = start({"-headless"}, "first");
  int port = announcedPort(*first);
  ASSERT_GT(port, 0);
  for (const Args& args : {Args{"-headless"}, Args{}, Args{"-headless", "-state-dir", state.string()}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto second = start(args, "second");
    EXPECT_EQ(second->Wait(), 1);
    EXPECT_TRUE(isLogLine(second->Err(), "Ovelio 玩法社区已在运行，请切换回已有窗口")) << second->Err();
    EXPECT_EQ(second->Out(), "");
  }
  // Another state folder runs beside it.
  auto beside = start({"-headless", "-state-dir", (scratch / "other state").string()}, "beside");
  int other = announcedPort(*beside);
  EXPECT_GT(other, 0);
  EXPECT_NE(other, port);
  EXPECT_TRUE(fs::exists(scratch / "other state/settings.json") || fs::exists(scratch / "other state/instance.lock"));

  // The self-test runs whatever holds the lock, and makes no state folder.
  fs::path elsewhere = scratch / "elsewhere";
  fs::create_directory(elsewhere);
  Process selfTest({"-self-test", "-headless"}, elsewhere, scratch.path(), "self-test");
  EXPECT_EQ(selfTest.Wait(), 0);
  EXPECT_EQ(selfTest.Out().rfind("{\"passed\":true,", 0), 0u) << selfTest.Out();
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // The first instance is unharmed.
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  first->Signal(SIGTERM);
  beside->Signal(SIGINT);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_EQ(beside->Wait(), 0);
}

TEST_F(Headless, ALockLeftByAKilledRunDoesNotBlock) {
  auto killed = start({"-headless"}, "killed");
  ASSERT_GT(announcedPort(*killed), 0);
  killed->Signal(SIGKILL);
  EXPECT_EQ(killed->Wait(), -SIGKILL);
  ASSERT_TRUE(fs::exists(state / "instance.lock"));

  auto next = start({"-headless"}, "next");
  EXPECT_GT(announcedPort(*next), 0);
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(), 0);
}

TEST_F(Headless, OpeningAPlayPageOnlyLogsItsAddress) {
  configured(R"({"version":1,"vovud":[{"id":1234,"slug":"p1"}]})");
  auto p = start({"-headless", "-origin", "https://127.0.0.1:9"});
  int port = announcedPort(*p);
  ASSERT_GT(port, 0);
  httplib::Client c("127.0.0.1", port);
  std::smatch m;
  std::string page = c.Get("/")->body;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("content=\"([0-9a-f]{48})\"")));
  // Asked again while the library's index is still being read, as the page does.
  httplib::Result r = c.Post("/api/open-web", {{"X-Vezed-Token", m[1]}}, "{\"slug\":\"p1\"}", "application/json");
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       r && r->status == 503 && std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    r = c.Post("/api/open-web", {{"X-Vezed-Token", m[1]}}, "{\"slug\":\"p1\"}", "application/json");
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_TRUE(isLogLine(p->Err(), "open https://127.0.0.1:9/vovud/1234/")) << p->Err();
}

TEST_F(Headless, AReadableIndexStartsOneUpdateCheckAtStartUp) {
  auto site = community::Site::Start({});
  ASSERT_TRUE(site.has_value()) << site.error().Message();
  configured(R"({"version":1,"vovud":[]})");
  auto p = start({"-headless", "-origin", (*site)->Origin()});
  int port = announcedPort(*p);
  ASSERT_GT(port, 0);
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((*site)->Count(community::Kind::Listing) == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto requests = (*site)->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/vovud?limit=50&offset=0");
  EXPECT_EQ(requests[0].userAgent, "OvelioVovud/0.4.1 (offline desktop)");
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0);
}

// Start-up never waits for the library's index: with its read held, the program announces its
// address and answers that the library is being read; the update check of the start-up waits
// on its own thread and runs once the index is read.
TEST_F(Headless, StartUpDoesNotWaitForTheIndexToBeRead) {
  auto site = community::Site::Start({});
  ASSERT_TRUE(site.has_value()) << site.error().Message();
  configured(R"({"version":1,"vovud":[{"id":1234,"slug":"p1"}]})");
  const fs::path hold = scratch / "hold";
  std::ofstream(hold).flush();
  std::vector<std::string> env = preloading(HOLD_INDEX_PRELOAD);
  env.push_back("OVELIO_TEST_HOLD_INDEX=" + hold.string());
  auto p = std::make_unique<Process>(Args{"-headless", "-origin", (*site)->Origin()}, home, scratch.path(), "held", env);
  int port = announcedPort(*p);
  ASSERT_GT(port, 0);
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(hold.string() + ".held") && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fs::exists(hold.string() + ".held")) << "the index was never read";
  httplib::Client c("127.0.0.1", port);
  std::smatch m;
  std::string page = c.Get("/")->body;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("content=\"([0-9a-f]{48})\"")));
  const httplib::Headers token = {{"X-Vezed-Token", m[1]}};
  auto st = c.Get("/api/state", token);
  ASSERT_TRUE(st);
  EXPECT_NE(st->body.find(R"("loading":true)"), std::string::npos) << st->body;
  EXPECT_EQ((*site)->Count(community::Kind::Listing), 0);

  fs::remove(hold);
  while ((*site)->Count(community::Kind::Listing) == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ((*site)->Count(community::Kind::Listing), 1) << "the start-up's update check";
  auto catalog = c.Get("/api/catalog", token);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->status, 200);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

// The listener's port is handed to the community client: a site that leads the sync to the
// program's own page (which would pass its Host check) reaches nothing there.
TEST_F(Headless, TheCommunityClientNeverConnectsToTheProgramsOwnListener) {
  auto site = community::Site::Start({});
  ASSERT_TRUE(site.has_value()) << site.error().Message();
  fs::path lib = scratch / "library";
  fs::create_directories(state);
  std::ofstream(state / "settings.json") << R"({"libraryDir":")" + lib.string() + R"(","language":"auto"})";
  auto p = start({"-headless", "-origin", (*site)->Origin()});
  int port = announcedPort(*p);
  ASSERT_GT(port, 0);
  (*site)->Script({.prefix = "/api/vovud?limit=50&offset=0", .location = "http://127.0.0.1:" + std::to_string(port) + "/"});

  httplib::Client c("127.0.0.1", port);
  std::smatch m;
  std::string page = c.Get("/")->body;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("content=\"([0-9a-f]{48})\"")));
  const httplib::Headers token = {{"X-Vezed-Token", m[1]}};
  auto started = c.Post("/api/sync/start", token, "{}", "application/json");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200) << started->body;
  nlohmann::json sync;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto st = c.Get("/api/state", token);
    ASSERT_TRUE(st);
    sync = nlohmann::json::parse(st->body)["sync"];
  } while (sync["running"] == true && std::chrono::steady_clock::now() < limit);
  EXPECT_EQ(sync["phase"], "failed");
  EXPECT_EQ(sync["errorCode"], "network");
  const std::string error = sync.value("error", "");
  EXPECT_NE(error.find("refusing to connect to 127.0.0.1:" + std::to_string(port) + ": the program's own listener"),
            std::string::npos)
      << error;
  EXPECT_EQ((*site)->Count(community::Kind::Listing), 1);  // not tried again
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0);
}

TEST_F(Headless, WithoutADisplayTheWindowModeSaysSoAndSuggestsHeadless) {
  auto p = start({});
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_TRUE(isLogLine(p->Err(),
                        "no display for the window: $DISPLAY and $WAYLAND_DISPLAY are empty; start with -headless to "
                        "use the program in a browser"))
      << p->Err();
  EXPECT_EQ(p->Out(), "");
  EXPECT_TRUE(lockFree(state / "instance.lock"));

  // A display named but not there: GTK cannot open it, and the lock goes with the process.
  Process unreachable({}, home, scratch.path(), "unreachable", {"DISPLAY=:4242.0"});
  EXPECT_EQ(unreachable.Wait(), 1);
  EXPECT_TRUE(isLogLine(unreachable.Err(), "cannot open the display :4242.0")) << unreachable.Err();
  EXPECT_TRUE(lockFree(state / "instance.lock"));
}

TEST_F(Headless, AStateFolderThatCannotBeMadeIsFatal) {
  std::ofstream(scratch / "file") << "x";
  auto p = start({"-headless", "-state-dir", (scratch / "file/state").string()});
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(p->Err().find((scratch / "file").string()), std::string::npos) << p->Err();
  EXPECT_EQ(p->Out(), "");
}

// The state folder holds the settings and the lock: one open to other accounts is closed to them,
// with a log line, and the program runs.
TEST_F(Headless, AStateFolderOpenToOthersIsNarrowedToItsOwner) {
  const fs::path dir = scratch / "wide";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::all);
  auto p = start({"-headless", "-state-dir", dir.string()});
  ASSERT_GT(announcedPort(*p), 0);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(isLogLine(p->Err(), "the state folder " + dir.string() +
                                      " was open to other accounts (mode 0777); it is now 0700"))
      << p->Err();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

// Another account's folder is never used as the state folder: nothing is read or made there.
TEST_F(Headless, AStateFolderOfAnotherAccountIsRefused) {
  fs::path dir = "/";  // root's, when this test is not root
  if (::geteuid() == 0) {
    dir = scratch / "foreign";
    fs::create_directory(dir);
    std::ofstream(dir / "settings.json") << R"({"libraryDir":"/elsewhere","language":"en"})";
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  auto p = start({"-headless", "-state-dir", dir.string()});
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_TRUE(isLogLine(p->Err(), dir.string() + ": the folder belongs to another account (uid " +
                                      std::to_string(st.st_uid) + ")"))
      << p->Err();
  EXPECT_EQ(p->Out(), "");
  EXPECT_FALSE(fs::exists(dir / "instance.lock"));
}

// A settings file that never ends (a link to an endless device) cannot be read: the start-up
// ends with its log line and status 1, having read no more than the settings' limit. The address
// space is bounded so that a program reading without end fails here instead of filling memory.
TEST_F(Headless, ASettingsFileThatNeverEndsEndsTheStartUp) {
  const fs::path dir = scratch / "state";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  fs::create_symlink("/dev/zero", dir / "settings.json");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers reserve more address space than any bound would allow.
  Process p(OVELIO_PATH, {"-headless", "-state-dir", dir.string()}, home, scratch.path(), "endless");
#else
  Process p("/usr/bin/prlimit", {"--as=1073741824", OVELIO_PATH, "-headless", "-state-dir", dir.string()}, home,
            scratch.path(), "endless");
#endif
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_TRUE(isLogLine(p.Err(), "read " + (dir / "settings.json").string() + ": File too large")) << p.Err();
  EXPECT_EQ(p.Out(), "");
}

// A thread the system refuses for the update check at start-up is a log line, not the end of the
// program: here the listener, which needs threads too, is what then ends the start-up.
TEST_F(Headless, ARefusedUpdateCheckThreadAtStartUpIsLogged) {
  configured(R"({"version":1,"vovud":[{"id":1234,"slug":"p1"}]})");
  Process p({"-headless", "-origin", "https://127.0.0.1:9"}, home, scratch.path(), "refused",
            preloading(REFUSE_THREADS_PRELOAD));
  EXPECT_EQ(p.Wait(), 1);
  auto lines = p.Err();
  EXPECT_TRUE(std::regex_search(lines, std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} update check: start a "
                                                  "thread: Resource temporarily unavailable\n")))
      << lines;
  EXPECT_EQ(p.Out(), "");
}

}  // namespace
}  // namespace programtest

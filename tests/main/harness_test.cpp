// The development harness as a process, end to end over its HTTP API: settings, a library
// folder, a sync from the simulated site, a single fetch, a flash onto the simulated gadget on a
// pseudo-terminal, a backup and a factory restore with full backup.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <regex>

#include "community/site.h"
#include "factory/factory.h"
#include "image_builder.h"
#include "process.h"
#include "sim/gadget.h"
#include "sim/pty_server.h"
#include "support/image_pattern.h"

namespace programtest {
namespace {

using Json = nlohmann::json;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFlashSize = 8u << 20;
constexpr uint32_t kCardStart = factory::CardIDStart;
constexpr uint32_t kCardLen = factory::CardIDEnd - factory::CardIDStart;
constexpr int kPlays = 8;

using testsupport::ImagePattern;

Bytes readBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The harness's API as the page's script calls it: the token taken from the page.
class Api {
 public:
  explicit Api(int port) : client_("127.0.0.1", port) {
    client_.set_read_timeout(std::chrono::seconds(60));
    auto page = client_.Get("/");
    EXPECT_TRUE(page && page->status == 200);
    std::smatch m;
    std::string body = page ? page->body : "";
    EXPECT_TRUE(std::regex_search(body, m, std::regex("name=\"vovud-token\" content=\"([0-9a-f]{48})\""))) << body;
    if (!m.empty()) token_ = m[1];
  }

  Json Get(const std::string& path) {
    auto r = client_.Get("/api/" + path, {{"X-Vezed-Token", token_}});
    return decode(r, path);
  }
  Json Post(const std::string& path, const Json& body = Json::object()) {
    auto r = client_.Post("/api/" + path, {{"X-Vezed-Token", token_}}, body.dump(), "application/json");
    return decode(r, path);
  }

  // Polls the state document until `done` holds for it; the document then, or null after the
  // outer limit.
  Json WaitState(const std::function<bool(const Json&)>& done, const std::string& what) {
    auto limit = Clock::now() + std::chrono::seconds(180);
    while (Clock::now() < limit) {
      Json state = Get("state");
      if (state.is_null() || done(state)) return state;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << what << " did not happen";
    return nullptr;
  }

  // Polls until the device job has ended; its state member.
  Json WaitFlashEnded() {
    Json state = WaitState([](const Json& s) { return !s["flash"]["active"].get<bool>(); }, "the device job's end");
    return state.is_null() ? state : state["flash"];
  }

 private:
  Json decode(const httplib::Result& r, const std::string& path) {
    if (!r) {
      ADD_FAILURE() << path << ": " << httplib::to_string(r.error());
      return nullptr;
    }
    auto j = Json::parse(r->body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << path << ": " << r->status << " " << r->body;
    return j.is_discarded() ? Json(nullptr) : j;
  }

  httplib::Client client_;
  std::string token_;
};

const Json kOK = {{"ok", true}};

TEST(Harness, SyncFetchFlashBackupAndRestoreThroughTheAPI) {
  testimage::TempDir scratch;
  fs::path home = scratch / "home", state = scratch / "state", lib = scratch / "library",
           backups = scratch / "backups";
  fs::create_directories(home);

  // The site's first play cannot hand out its firmware during the sync.
  community::SiteOptions options;
  options.catalog.size = kPlays;
  options.catalog.firmwareSize = 80 * 1024;
  auto site = community::Site::Start(options);
  ASSERT_TRUE(site) << site.error().Message();
  const auto& catalog = (*site)->catalog();
  auto first = catalog.PlayAt(catalog.Listed((*site)->State()).front(), (*site)->State(), "", false);
  (*site)->Script({.prefix = "/files/firmware/" + std::to_string(first.id) + "/", .status = 404});

  // The gadget on a pty, waiting in its bootloader, its flash full and its identity area holding keys.
  sim::Config config = sim::Fast(sim::Mode::Bootloader);
  config.link = sim::Link::UsbJtag;
  sim::Gadget gadget(config);
  auto pty = sim::PtyServer::Start(gadget.board());
  ASSERT_TRUE(pty) << pty.error().Message();
  const std::string port = (*pty)->Path();
  gadget.WriteFlash(0, ImagePattern(kFlashSize, 42));
  Bytes keys = ImagePattern(kCardLen, 43);
  const std::string text = "ProductKey=a1;DeviceKey=b2;DeviceSecret=c3";
  std::ranges::copy(text, keys.begin() + 100);
  gadget.WriteFlash(kCardStart, keys);

  Process harness(HARNESS_PATH,
                  {"-headless", "-origin", (*site)->Origin(), "-state-dir", state.string(), "--port", port}, home,
                  scratch.path(), "harness");
  std::smatch m;
  std::string line = harness.WaitForLine();
  ASSERT_TRUE(std::regex_match(line, m, std::regex("Ovelio 玩法社区 0\\.4\\.1 http://127\\.0\\.0\\.1:(\\d+)/\n")))
      << line << harness.Err();
  Api api(std::stoi(m[1]));

  // Settings and folders.
  EXPECT_EQ(api.Post("settings", {{"language", "en"}}), kOK);
  EXPECT_EQ(api.Post("library/set", {{"dir", lib.string()}, {"mode", "switch"}}), kOK);
  EXPECT_EQ(api.Post("backup/set", {{"dir", backups.string()}}), kOK);
  Json doc = api.Get("state");
  EXPECT_EQ(doc["language"], "en");
  EXPECT_EQ(doc["library"]["dir"], lib.string());
  EXPECT_EQ(doc["restore"]["backupDir"], backups.string());

  // The gadget's pty is offered and recommended.
  Json ports = api.Get("ports");
  ASSERT_TRUE(ports.is_array()) << ports;
  auto offered = std::ranges::find_if(ports, [&](const Json& p) { return p["path"] == port; });
  ASSERT_NE(offered, ports.end()) << ports;
  EXPECT_EQ((*offered)["recommended"], true);

  // The sync ends done, with the first play's firmware missing.
  EXPECT_EQ(api.Post("sync/start"), kOK);
  doc = api.WaitState([](const Json& s) { return !s["sync"]["running"].get<bool>(); }, "the sync's end");
  ASSERT_FALSE(doc.is_null());
  ASSERT_EQ(doc["sync"]["phase"], "done") << doc["sync"];
  ASSERT_EQ(doc["sync"]["failures"].size(), 1u) << doc["sync"];
  EXPECT_EQ(doc["sync"]["failures"][0]["slug"], first.slug);
  EXPECT_EQ(doc["library"]["vovud"], kPlays);
  EXPECT_EQ(doc["library"]["ready"], kPlays - 1);
  Json index = api.Get("catalog");
  ASSERT_EQ(index["vovud"].size(), static_cast<size_t>(kPlays));
  for (const auto& play : index["vovud"]) EXPECT_EQ(play["ready"], play["slug"] != first.slug) << play["slug"];
  // The index holds what arrived; the ready set starts again from it.
  EXPECT_EQ(api.Get("ready")["slugs"], Json::array());

  // A single fetch brings it once the site hands it out.
  (*site)->ClearScript();
  EXPECT_EQ(api.Post("firmware/fetch", {{"slug", first.slug}}), kOK);
  doc = api.WaitState(
      [&](const Json& s) { return s["fetch"].value("slug", "") == first.slug && !s["fetch"]["running"].get<bool>(); },
      "the fetch's end");
  ASSERT_FALSE(doc.is_null());
  ASSERT_EQ(doc["fetch"]["done"], true) << doc["fetch"];
  EXPECT_EQ(api.Get("ready")["slugs"], Json::array({first.slug}));
  Bytes image = readBytes(lib / "vovud" / first.slug / "firmware.bin");
  ASSERT_FALSE(image.empty());

  // The flash. With no reset lines on a pty, the restart check restarts the chip by its watchdog.
  EXPECT_EQ(api.Post("flash/start", {{"slug", first.slug}, {"port", port}}), kOK);
  Json job = api.WaitFlashEnded();
  ASSERT_EQ(job["stage"], "done") << job;
  EXPECT_EQ(job["restarted"], true);
  EXPECT_EQ(job["kind"], "flash");
  EXPECT_EQ(job["percent"], 100);
  EXPECT_EQ(gadget.ReadFlash(0, static_cast<uint32_t>(image.size())), image);
  EXPECT_EQ(gadget.ReadFlash(kCardStart, kCardLen), keys);
  EXPECT_EQ(api.Post("flash/reset"), kOK);
  EXPECT_EQ(api.Get("state")["flash"]["stage"], "idle");

  // The backup: the whole flash in a file. The pty has no reset lines, so the test holds BOOT
  // and taps RESET before each job as a user would.
  gadget.EnterBootloader();
  EXPECT_EQ(api.Post("firmware-backup/start"), kOK);
  job = api.WaitFlashEnded();
  ASSERT_EQ(job["stage"], "done") << job;
  EXPECT_EQ(job["restarted"], true);
  EXPECT_EQ(job["kind"], "backup");
  Bytes flashNow = gadget.ReadFlash(0, kFlashSize);
  ASSERT_TRUE(job.contains("file")) << job;
  EXPECT_EQ(fs::path(job["file"].get<std::string>()).parent_path().parent_path(), backups);
  EXPECT_TRUE(readBytes(job["file"].get<std::string>()) == flashNow);
  EXPECT_EQ(api.Post("flash/reset"), kOK);

  // The factory restore with full backup leaves the identity area as it was.
  gadget.EnterBootloader();
  gadget.ClearFlashLog();
  Bytes identity = gadget.ReadFlash(kCardStart, kCardLen);
  ASSERT_EQ(identity, keys);
  EXPECT_EQ(api.Post("restore/start", {{"fullBackup", true}}), kOK);
  job = api.WaitFlashEnded();
  ASSERT_EQ(job["stage"], "done") << job;
  EXPECT_EQ(job["restarted"], true);
  EXPECT_EQ(job["kind"], "restore");
  EXPECT_EQ(job["cardid"], "keys");
  EXPECT_FALSE(gadget.FlashTouched(kCardStart, factory::CardIDEnd));
  EXPECT_EQ(gadget.ReadFlash(kCardStart, kCardLen), identity);
  fs::path session = job["session"].get<std::string>();
  EXPECT_EQ(session.parent_path(), backups);
  EXPECT_TRUE(readBytes(session / "full-flash-before-restore.bin") == flashNow);
  for (const auto& seg : factory::Segments) {
    Bytes written = gadget.ReadFlash(static_cast<uint32_t>(seg.Offset), static_cast<uint32_t>(seg.Size));
    auto carried = factory::ReadCarried("firmware/" + std::string(seg.Name));
    ASSERT_TRUE(carried) << seg.Name;
    EXPECT_TRUE(std::ranges::equal(written, *carried)) << seg.Name;
  }

  harness.Signal(SIGTERM);
  EXPECT_EQ(harness.Wait(), 0);
  EXPECT_EQ(harness.Err(), "");
}

}  // namespace
}  // namespace programtest

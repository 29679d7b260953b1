// The play metadata file, its firmware tests and the update check against the simulated site.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "held_jobs.h"
#include "rig.h"
#include "syncer/site/client.h"
#include "syncer/manager.h"
#include "syncer/meta.h"
#include "util/json.h"
#include "support/json_text.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
using syncer::localState;

// A listed play's text with odd spacing and an escape: what the site sent is what is kept.
constexpr std::string_view kRemote =
    R"({ "id":7,"slug" : "p1","revisionId":3,  "title":{"zh":"\u4e00","en":"One"},
      "firmware":{"available":true,"size":4,"sha256":"ABCD","url":"/f/p1.bin","format":""} })";

class MetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) / ("meta-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    lib.Root = root.string();
  }
  void TearDown() override { fs::remove_all(root); }

  void writeFile(const std::string& path, std::string_view text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  syncer::remotePlay play(std::string_view text = kRemote) { return syncer::decodeRemotePlay(text).value(); }

  fs::path root;
  library::Library lib;
  syncer::MetaStore meta;
};

// A play listed with more text than a metadata file was once read at (16 MiB): any play a
// listing may hold keeps a file that reads back, or every sync would fetch it again.
TEST_F(MetaTest, APaddedPlayKeepsAFileThatReadsBack) {
  nlohmann::ordered_json padded = nlohmann::ordered_json::parse(kRemote);
  padded["description"] = {{"en", std::string((size_t{16} << 20) + 4096, 'x')}};
  const std::string remote = padded.dump();
  ASSERT_LE(remote.size(), syncer::kMaxListedBytes);
  ASSERT_TRUE(meta.Update(lib, "p1", remote, [](localState& l) { l.SHA256 = "abcd"; }));
  auto back = syncer::readMeta(lib, "p1");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Remote, remote);
  EXPECT_EQ(back->Local.SHA256, "abcd");
}

TEST_F(MetaTest, FirmwareRecordWithoutAnEarlierFile) {
  ASSERT_TRUE(meta.Update(lib, "p1", std::nullopt, [](localState& l) {
    l.SHA256 = "abcd";
    l.FirmwareSize = 4;
    l.RevisionID = 3;
  }));
  std::string text;
  std::getline(std::ifstream(lib.MetaPath("p1")), text, '\0');
  const std::string head = "{\n  \"remote\": null,\n  \"local\": {\n    \"revisionId\": 3,\n    \"sha256\": \"abcd\",\n"
                           "    \"firmwareSize\": 4,\n    \"assets\": {},\n    \"syncedAt\": \"";
  ASSERT_EQ(text.substr(0, head.size()), head) << text;
  EXPECT_TRUE(text.ends_with("Z\"\n  }\n}")) << text;
  struct stat st {};
  ASSERT_EQ(::stat(lib.MetaPath("p1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = syncer::readMeta(lib, "p1");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Remote);
  EXPECT_EQ(back->Local.SHA256, "abcd");
  EXPECT_TRUE(back->Local.Assets.empty());
  EXPECT_FALSE(back->Local.SyncedAt.IsZero());
}

TEST_F(MetaTest, RemoteKeptByteForByteAcrossRewrites) {
  ASSERT_TRUE(meta.Update(lib, "p1", kRemote, [](localState& l) {
    l.Assets = {{"thumb.png", "/t.png"}, {"cover.webp", "/c"}, {"gallery/1.jpg", "/g1.jpg"}};
    l.Avatar = "avatars/a.png";
  }));
  // A later write without a remote part keeps it, and the firmware members join.
  ASSERT_TRUE(meta.Update(lib, "p1", std::nullopt, [](localState& l) { l.SHA256 = "abcd"; }));
  auto back = syncer::readMeta(lib, "p1");
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->Remote);
  EXPECT_EQ(*back->Remote, kRemote);
  EXPECT_EQ(back->Local.SHA256, "abcd");
  EXPECT_EQ(back->Local.Avatar, "avatars/a.png");
  EXPECT_EQ(back->Local.Assets.size(), 3u);
  auto decoded = syncer::decodeRemotePlay(*back->Remote);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Title.Zh, "一");

  // Assets in ascending byte order, the avatar only while set.
  std::string text;
  std::getline(std::ifstream(lib.MetaPath("p1")), text, '\0');
  auto c = text.find("cover.webp"), g = text.find("gallery/1.jpg"), t = text.find("thumb.png");
  EXPECT_LT(c, g);
  EXPECT_LT(g, t);
  ASSERT_TRUE(meta.Update(lib, "p1", std::nullopt, [](localState& l) { l.Avatar.clear(); }));
  std::getline(std::ifstream(lib.MetaPath("p1")), text, '\0');
  EXPECT_EQ(text.find("\"avatar\""), std::string::npos) << text;
}

TEST_F(MetaTest, UnreadableFilesReadAsAbsent) {
  const char* cases[] = {
      "",
      "not json",
      "[1,2]",
      R"({"remote": {}, "local": "x"})",
      R"({"remote": {}, "local": {"sha256": 5}})",
      R"({"remote": {"a":1}, "local": {"syncedAt": "yesterday"}})",
  };
  for (const char* text : cases) {
    writeFile(lib.MetaPath("p1"), text);
    EXPECT_FALSE(syncer::readMeta(lib, "p1")) << text;
  }
  EXPECT_FALSE(syncer::readMeta(lib, "missing"));
  // Other members are ignored; the next write replaces an undecodable file with a fresh record.
  writeFile(lib.MetaPath("p1"), R"({"extra": 1, "remote": null, "local": {"sha256": "ab", "assets": null}})");
  auto m1 = syncer::readMeta(lib, "p1");
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->Local.SHA256, "ab");
  writeFile(lib.MetaPath("p1"), "garbage");
  ASSERT_TRUE(meta.Update(lib, "p1", std::nullopt, [](localState& l) { l.RevisionID = 9; }));
  auto m2 = syncer::readMeta(lib, "p1");
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->Local.RevisionID, 9);
}

// A metadata file is read by its members as the index is: "remote" and members nobody reads are
// walked through, nesting past the limit is refused, and so is a record of more pictures than a
// listing may name (with the cover and the thumbnail) or a picture without its address.
TEST_F(MetaTest, AFileIsReadWithinBounds) {
  auto assets = [](size_t n) {
    std::string out = "{";
    for (size_t k = 0; k < n; k++) out += (k ? "," : "") + ("\"gallery/" + std::to_string(k) + ".png\":\"/g\"");
    return out + "}";
  };
  const size_t most = syncer::kMaxPlayImages + 2;
  const std::string deep = testsupport::NestedLists(util::kMaxJSONDepth);
  const std::string zeros = testsupport::JSONListOf(200'001, "0");
  struct Case {
    const char* name;
    std::string text;
    bool read;
  } cases[] = {
      {"as many pictures as may be", R"({"remote":null,"local":{"sha256":"ab","assets":)" + assets(most) + "}}", true},
      {"one picture more", R"({"remote":null,"local":{"sha256":"ab","assets":)" + assets(most + 1) + "}}", false},
      {"a picture without its address", R"({"remote":null,"local":{"sha256":"ab","assets":{"cover.png":null}}})", false},
      {"members nobody reads", R"({"remote":{"x":)" + zeros + R"(},"local":{"junk":)" + zeros + R"(,"sha256":"ab"}})", true},
      {"nesting past the limit in the remote part", R"({"remote":{"x":)" + deep + R"(},"local":{"sha256":"ab"}})", false},
      {"nesting past the limit in a member nobody reads", R"({"local":{"sha256":"ab","x":)" + deep + "}}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(lib.MetaPath("p1"), c.text);
    auto m = syncer::readMeta(lib, "p1");
    ASSERT_EQ(m.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(m->Local.SHA256, "ab");
    }
  }
}

TEST_F(MetaTest, HasFirmware) {
  struct Case {
    const char* firmware;  // the "firmware" member's text, or nullptr for none
    bool want;
  } cases[] = {
      {R"({"available":true,"url":"/f","format":""})", true},
      {R"({"available":true,"url":"/f","format":"esp-merged-0x0"})", true},
      {R"({"available":true,"url":"/f"})", true},
      {R"({"available":true,"url":"/f","format":"uf2"})", false},
      {R"({"available":true,"url":"","format":""})", false},
      {R"({"available":false,"url":"/f"})", false},
      {"null", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    std::string text = c.firmware ? std::string(R"({"slug":"p1","firmware":)") + c.firmware + "}" : R"({"slug":"p1"})";
    EXPECT_EQ(syncer::hasFirmware(play(text)), c.want) << text;
  }
}

TEST_F(MetaTest, FirmwareCurrentAndLocalFirmware) {
  auto p = play();  // lists sha256 "ABCD", size 4
  EXPECT_FALSE(syncer::firmwareCurrent(lib, p, std::nullopt));
  ASSERT_TRUE(meta.Update(lib, "p1", kRemote, [](localState& l) {
    l.SHA256 = "abcd";
    l.FirmwareSize = 4;
  }));
  // No firmware.bin yet.
  EXPECT_EQ(platform::RegularFileSize(lib.FirmwarePath("p1")), -1);
  EXPECT_FALSE(syncer::firmwareCurrent(lib, p, syncer::readMeta(lib, "p1")));
  EXPECT_FALSE(syncer::LocalFirmware(lib.Root, "p1"));

  writeFile(lib.FirmwarePath("p1"), "1234");
  EXPECT_TRUE(syncer::firmwareCurrent(lib, p, syncer::readMeta(lib, "p1"))) << "digests compare without letter case";
  auto local = syncer::LocalFirmware(lib.Root, "p1");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->SHA256, "abcd");
  EXPECT_EQ(local->Size, 4);

  writeFile(lib.FirmwarePath("p1"), "123");
  EXPECT_FALSE(syncer::firmwareCurrent(lib, p, syncer::readMeta(lib, "p1")));
  EXPECT_FALSE(syncer::LocalFirmware(lib.Root, "p1")) << "a partial file is no firmware";

  fs::remove(lib.FirmwarePath("p1"));
  fs::create_directories(lib.FirmwarePath("p1"));
  EXPECT_EQ(platform::RegularFileSize(lib.FirmwarePath("p1")), -1) << "a folder is not a file";

  // No "firmware" member: never current.
  EXPECT_FALSE(syncer::firmwareCurrent(lib, play(R"({"slug":"p1"})"), syncer::readMeta(lib, "p1")));
}

TEST_F(MetaTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        ASSERT_TRUE(meta.Update(lib, "p1", std::nullopt, [](localState& l) { l.RevisionID++; }));
      }
    });
  }
  writers.clear();
  auto back = syncer::readMeta(lib, "p1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Local.RevisionID, kThreads * kEach);
  for (const auto& e : fs::directory_iterator(lib.PlayDir("p1"))) {
    EXPECT_EQ(e.path().filename(), "meta.json") << "no temporary file is left";
  }
}

// The update check against the simulated site (120 plays on three pages).
class UpdateCheckTest : public syncertest::SiteTest {
 protected:
  void SetUp() override {
    startSize(120);
    m = std::make_unique<syncer::Manager>(std::make_shared<syncer::Client>(*client));
  }
  // An index holding every play of the site's first page at the listed revision, plus more.
  library::Index indexOfFirstPage(int extra) {
    library::Index idx;
    auto first = client->page(ctx, {}, 0).value();
    for (const auto& p : first.Vezed) idx.Vezed.push_back(library::Play{.ID = p.ID, .RevisionID = p.RevisionID});
    for (int i = 0; i < extra; i++) idx.Vezed.push_back(library::Play{.ID = 100000 + i});
    return idx;
  }
  std::unique_ptr<syncer::Manager> m;
};

TEST_F(UpdateCheckTest, Outcomes) {
  // No index: the page is still fetched; nothing is reported available.
  m->CheckUpdates(ctx, nullptr);
  auto u = m->Update();
  EXPECT_FALSE(u.Checking);
  EXPECT_FALSE(u.Available);
  EXPECT_EQ(u.Changes, 0);
  EXPECT_TRUE(u.Error.empty());
  EXPECT_FALSE(u.CheckedAt.IsZero());

  // The first page matches and the index holds at least as many plays as the site: no changes.
  auto same = indexOfFirstPage(70);
  m->CheckUpdates(ctx, &same);
  EXPECT_EQ(m->Update().Changes, 0);
  EXPECT_FALSE(m->Update().Available);

  // The first page matches but the site lists 70 more plays than the index holds.
  auto fewer = indexOfFirstPage(0);
  m->CheckUpdates(ctx, &fewer);
  EXPECT_EQ(m->Update().Changes, 70);
  EXPECT_TRUE(m->Update().Available);

  // One changed revision on the first page, one play gone from the index.
  auto changed = indexOfFirstPage(70);
  changed.Vezed[0].RevisionID++;
  changed.Vezed[1].ID = -1;
  m->CheckUpdates(ctx, &changed);
  EXPECT_EQ(m->Update().Changes, 2);

  // Every play marked removed: at least the site's total.
  auto removed = indexOfFirstPage(70);
  for (auto& p : removed.Vezed) p.Removed = true;
  m->CheckUpdates(ctx, &removed);
  EXPECT_EQ(m->Update().Changes, 120);
}

TEST_F(UpdateCheckTest, ATotalBelowTheLibraryIsNoChange) {
  auto idx = indexOfFirstPage(0);
  for (const char* total : {"0", "-5", "-9223372036854775808"}) {
    site->ClearScript();
    site->Script({.prefix = "/api/vovud",
                  .body = std::string(R"({"ok":true,"pagination":{"total":)") + total + R"(,"hasMore":false},"vovud":[]})"});
    m->CheckUpdates(ctx, &idx);
    auto u = m->Update();
    EXPECT_TRUE(u.Error.empty()) << total << ": " << u.Error;
    EXPECT_EQ(u.Changes, 0) << total;
    EXPECT_FALSE(u.Available) << total;
  }
}

TEST_F(UpdateCheckTest, FailureReplacesTheResult) {
  auto idx = indexOfFirstPage(0);
  m->CheckUpdates(ctx, &idx);
  ASSERT_TRUE(m->Update().Available);
  site->Script({.prefix = "/api/vovud", .status = 404});
  m->CheckUpdates(ctx, &idx);
  auto u = m->Update();
  EXPECT_FALSE(u.Available);
  EXPECT_EQ(u.Changes, 0);
  EXPECT_EQ(u.Error, "HTTP 404: " + site->Origin() + "/api/vovud?limit=50&offset=0");
}

TEST_F(UpdateCheckTest, AFaultIsTheChecksErrorAndEndsIt) {
  auto idx = indexOfFirstPage(0);
  site->Script({.prefix = "/api/vovud", .times = 1, .status = 503});
  waits.throwAtEachWait();  // the retry after the 503
  m->CheckUpdates(ctx, &idx);
  auto u = m->Update();
  EXPECT_FALSE(u.Checking);
  EXPECT_FALSE(u.Available);
  EXPECT_FALSE(u.CheckedAt.IsZero());
  EXPECT_EQ(u.Error, "internal error: scripted fault");  // the stack trace went to the log
}

TEST_F(UpdateCheckTest, SkippedWhileACheckOrAJobRuns) {
  site->Script({.prefix = "/api/vovud", .hangAfter = 0});
  auto checkCtx = util::Context::Background().WithCancel();
  std::jthread first([&] { m->CheckUpdates(checkCtx, nullptr); });
  ASSERT_TRUE(site->WaitHanging(1, std::chrono::seconds(60)));
  EXPECT_TRUE(m->Update().Checking);
  m->CheckUpdates(ctx, nullptr);  // returns at once, changing nothing
  EXPECT_TRUE(m->Update().Checking);
  EXPECT_EQ(site->Count(community::Kind::Listing), 1);
  checkCtx.Cancel();
  first.join();
  EXPECT_FALSE(m->Update().Checking);
  EXPECT_FALSE(m->Update().Error.empty());

  site->ClearScript();
  const fs::path scratch = fs::path(::testing::TempDir()) / ("update-check-" + std::to_string(::getpid()));
  {
    syncertest::HeldMove move(*m, scratch);
    auto before = m->Update();
    m->CheckUpdates(ctx, nullptr);
    EXPECT_EQ(m->Update().Error, before.Error) << "no check while a job runs";
    EXPECT_EQ(site->Count(community::Kind::Listing), 1);
  }
  fs::remove_all(scratch);
}

}  // namespace

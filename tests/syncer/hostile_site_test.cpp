// The sync against a hostile or broken community site, and after a crash: titles of megabytes,
// listings nested without end, temporaries a killed process left in the play folders and beside
// the index, a firmware file swapped for a link, plays the sync never keeps, firmware listed
// beyond the download limit, and metadata writes of many plays at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "firmware_rig.h"
#include "sync_rig.h"
#include "settings/atomic.h"
#include "syncer/fetcher.h"
#include "syncer/firmware_rules.h"
#include "syncer/state.h"
#include "util/format.h"
#include "util/json.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/poll.h"

namespace {

using syncertest::kFirstPage;

using namespace std::chrono_literals;
using community::Fault;
using community::Kind;
using syncertest::FirmwareTest;
using testsupport::WaitFor;
namespace fs = std::filesystem;


class HostileSite : public syncertest::SyncTest {
 protected:
  library::Index index() {
    auto i = lib.LoadIndex();
    EXPECT_TRUE(i.has_value()) << i.error().Message();
    return i ? *i : library::Index{};
  }
  std::vector<syncer::remotePlay> everyPlay() {
    auto l = client->listAll(ctx, {});
    EXPECT_TRUE(l.has_value());
    return l ? l->Vezed : std::vector<syncer::remotePlay>{};
  }
};

// ---- texts of the catalog in the job and fetch records ----

TEST(StateText, CutsOnACharacterBoundary) {
  const std::string cjk = "长长长";     // three bytes each
  const std::string emoji = "a🎮b";     // a four-byte character after one byte
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"short", 10, "short"},
      {"exact", 5, "exact"},
      {"abcdef", 3, "abc"},
      {cjk, 9, cjk},
      {cjk, 8, "长长"},
      {cjk, 7, "长长"},
      {cjk, 6, "长长"},
      {cjk, 2, ""},
      {emoji, 4, "a"},
      {emoji, 5, "a🎮"},
      {emoji, 2, "a"},
      // Bytes that are no UTF-8: cut where the limit says.
      {std::string(8, '\x80'), 5, std::string(5, '\x80')},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::CutUTF8(c.text, c.max), c.want) << util::Quote(c.text) << " " << c.max;
  }
  const std::string huge(4 << 20, 'x');
  EXPECT_EQ(syncer::stateText(huge).size(), syncer::kStateTextBytes);
  EXPECT_EQ(syncer::stateText(library::Text{huge, "ok"}),
            (library::Text{std::string(syncer::kStateTextBytes, 'x'), "ok"}));
}

std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// An error kept in a record is cut in its middle: the step it begins with and the reason it ends
// with both stay, each cut on a character boundary.
TEST(StateError, KeepsBothEndsWithinTheLength) {
  const size_t limit = syncer::kStateTextBytes;
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"ASCII", "remove /lib" + std::string(70'000, 'd') + ": Permission denied"},
      {"three-byte characters", "打开 " + repeated("长", 1000) + "：权限不够"},
      {"four-byte characters", "a" + repeated("🎮", 1000) + "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kept = syncer::stateError(c.text);
    EXPECT_LE(kept.size(), limit);
    EXPECT_GT(kept.size(), limit - 8);
    const size_t gap = kept.find("…");
    ASSERT_NE(gap, std::string::npos);
    EXPECT_TRUE(c.text.starts_with(kept.substr(0, gap)));
    EXPECT_TRUE(c.text.ends_with(kept.substr(gap + std::string("…").size())));
    EXPECT_GT(gap, limit / 2 - 8) << "half of it is the start";
    EXPECT_EQ(util::Quote(kept).find("\\x"), std::string::npos) << "cut inside a character";
  }
  EXPECT_EQ(syncer::stateError("short: reason"), "short: reason");
  EXPECT_EQ(syncer::stateError(std::string(limit, 'x')), std::string(limit, 'x'));
}

// Each entry is the start of one of the titles, cut to the record's limit on a character boundary.
void expectCutTitles(const std::vector<std::string>& entries, const std::set<std::string>& titles) {
  for (const auto& e : entries) {
    EXPECT_LE(e.size(), syncer::kStateTextBytes);
    EXPECT_GT(e.size(), syncer::kStateTextBytes - 4);
    bool prefix = false;
    for (const auto& t : titles) prefix = prefix || t.starts_with(e);
    EXPECT_TRUE(prefix) << "not the start of a title";
    EXPECT_EQ(util::Quote(e).find("\\x"), std::string::npos) << "cut inside a character";
  }
}

TEST_F(HostileSite, HugeTitlesAreCutInTheJobStateButNotInTheIndex) {
  community::SiteOptions o = small(3);
  o.catalog.titleBytes = 100'000;
  o.catalog.galleryPictures = 0;
  startLibrary(o);
  auto plays = everyPlay();
  ASSERT_EQ(plays.size(), 3u);
  std::set<std::string> zh, en;
  for (const auto& p : plays) {
    zh.insert(p.Title.Zh);
    en.insert(p.Title.En);
  }
  // The pictures wait, so the catalog phase shows the plays it works on; the firmware fails.
  site->Script(Fault{.prefix = "/media/plays/", .hold = true});
  site->Script(Fault{.prefix = "/files/firmware/", .status = 404});

  ASSERT_TRUE(m->Start(root));
  ASSERT_TRUE(WaitFor([&] { return m->Snapshot().Current.size() == 3; }));
  const syncer::State during = m->Snapshot();
  expectCutTitles(during.Current, zh);
  // The whole job record as the state document carries it stays small.
  EXPECT_LT(util::Dump(nlohmann::ordered_json(during)).size(), size_t{8} << 10);
  site->ClearScript();
  site->Script(Fault{.prefix = "/files/firmware/", .status = 404});
  site->Release();
  ASSERT_TRUE(WaitFor([&] { return !m->Running(); }, 120s));

  auto s = m->Snapshot();
  EXPECT_EQ(s.Phase, syncer::Phase::Done);
  ASSERT_EQ(s.Failures.size(), 3u);
  std::vector<std::string> zhs, ens;
  for (const auto& f : s.Failures) {
    zhs.push_back(f.Title.Zh);
    ens.push_back(f.Title.En);
    EXPECT_TRUE(f.Error.starts_with("HTTP 404: ")) << f.Error;
  }
  expectCutTitles(zhs, zh);
  expectCutTitles(ens, en);
  EXPECT_LT(util::Dump(nlohmann::ordered_json(s)).size(), size_t{8} << 10);

  // The index keeps the titles as listed.
  std::set<std::string> indexed;
  for (const auto& p : index().Vezed) indexed.insert(p.Title.Zh);
  EXPECT_EQ(indexed, zh);
}

TEST_F(HostileSite, AHugeErrorIsCutInTheFetchRecord) {
  startLibrary();
  // The address the site lists goes into the error's message.
  const std::string url = "/files/" + std::string(6000, 'u') + ".bin";
  site->Script(Fault{.prefix = "/files/", .status = 404});
  record(offering("long-address", url, 4096, std::string(64, 'a')));
  ASSERT_TRUE(m->FetchOne(root, "long-address"));
  ASSERT_TRUE(WaitFor([&] { return !m->Fetch().Running; }));
  auto f = m->Fetch();
  EXPECT_EQ(f.ErrorCode, util::Code::Network);
  EXPECT_TRUE(f.Error.starts_with("HTTP 404: " + site->Origin() + "/files/uuu")) << f.Error.substr(0, 80);
  EXPECT_EQ(f.Error.size(), syncer::kStateTextBytes);
}

TEST_F(HostileSite, AHugeSyntaxErrorIsCutInTheJobState) {
  startLibrary(small(0));
  // The parser's message quotes the token it stopped in: here a title of a megabyte.
  serve(kFirstPage, R"({"ok":true,"vovud":[{"id":1,"title":{"zh":")" + std::string(1 << 20, 'x') + R"(\q"}}]})");
  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::Network);
  EXPECT_TRUE(s.Error.starts_with("decode /api/vovud?limit=50&offset=0: ")) << s.Error.substr(0, 200);
  EXPECT_NE(s.Error.find("xxxx"), std::string::npos);
  EXPECT_LT(s.Error.size(), size_t{2000});
}

// ---- JSON nested without end ----

using testsupport::NestedLists;

std::string nestedObjects(size_t depth) {
  std::string out;
  for (size_t k = 0; k < depth; k++) out += R"({"a":)";
  return out + "1" + std::string(depth, '}');
}

TEST(DeepJSON, RefusedBeyondTheDepthLimit) {
  const size_t limit = util::kMaxJSONDepth;
  // As deep as allowed: read.
  auto ok = util::Decode<nlohmann::json>(NestedLists(limit, "1"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  auto in = util::Decode<nlohmann::json>(R"({"a":)" + NestedLists(limit - 1) + "}");
  EXPECT_TRUE(in.has_value());
  EXPECT_TRUE(util::Decode<nlohmann::json>(nestedObjects(limit)).has_value());

  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"arrays", NestedLists(limit + 1)},
      {"objects", nestedObjects(limit + 1)},
      {"an object inside arrays", NestedLists(limit, "{}")},
      {"a million levels", NestedLists(1'000'000)},
      {"unclosed", std::string(10'000'000, '[')},
  };
  for (const auto& c : cases) {
    auto r = util::Decode<nlohmann::json>(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().Message().find("JSON nested deeper than 64 levels"), std::string::npos)
        << c.name << ": " << r.error().Message();
  }
  // Errors of other kinds keep their own messages.
  auto bad = util::Decode<nlohmann::json>("[1,");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().find("nested"), std::string::npos);
  auto twice = util::Decode<nlohmann::json>("[] []");
  EXPECT_FALSE(twice.has_value());
}

TEST_F(HostileSite, ADeeplyNestedListingFailsTheSync) {
  community::SiteOptions o = small(3);
  o.catalog.nestingDepth = 200'000;
  startLibrary(o);
  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::Network);
  EXPECT_NE(s.Error.find("JSON nested deeper than 64 levels"), std::string::npos) << s.Error.substr(0, 200);
  EXPECT_FALSE(lib.HasIndex());
}

TEST_F(HostileSite, AListingNestedWithinTheLimitIsRead) {
  community::SiteOptions o = small(3);
  // The listing, its plays and their own member: exactly as deep as allowed.
  o.catalog.nestingDepth = static_cast<int64_t>(util::kMaxJSONDepth) - 3;
  startLibrary(o);
  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
  for (const auto& p : index().Vezed) {
    auto rec = syncer::readMeta(lib, p.Slug);
    ASSERT_TRUE(rec && rec->Remote) << p.Slug;
    EXPECT_TRUE(syncer::decodeRemotePlay(*rec->Remote).has_value());
  }
}

// ---- temporaries a killed process left behind ----

TEST_F(HostileSite, ASyncRemovesStaleMetadataTemporariesOfItsOwnNaming) {
  startLibrary(small(2));
  auto plays = listed();
  ASSERT_EQ(plays.size(), 2u);
  const std::string dir = lib.PlayDir(plays[0].Slug);
  const std::string outside = root + "/outside.txt";
  write(outside, "keep me");
  write(dir + "/.meta.json.tmp-12345678901234567890", "{\"half\":");
  write(dir + "/.meta.json.tmp-7", "");
  write(dir + "/.meta.json.tmp.31", "{");
  write(lib.PlayDir(plays[1].Slug) + "/.meta.json.tmp-42", "{");
  // Not of the program's naming, or not a regular file: left alone.
  const std::vector<std::string> kept = {
      ".meta.json.tmp-",          ".meta.json.tmp-12a",  ".meta.json.tmp-123456789012345678901",
      "meta.json.tmp-5",          ".index.json.tmp-5",   ".meta.json.tmp.5x",
      ".meta.json.tmp-9-old",     "notes.txt",
  };
  for (const auto& name : kept) write(dir + "/" + name, "x");
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/.meta.json.tmp-99").c_str()), 0);
  fs::create_directories(dir + "/.meta.json.tmp-100");
  fs::create_directories(dir + "/gallery");
  write(dir + "/gallery/.meta.json.tmp-5", "x");

  ASSERT_EQ(sync().Phase, syncer::Phase::Done);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_FALSE(left.contains(".meta.json.tmp-12345678901234567890"));
  EXPECT_FALSE(left.contains(".meta.json.tmp-7"));
  EXPECT_FALSE(left.contains(".meta.json.tmp.31"));
  EXPECT_FALSE(fs::exists(lib.PlayDir(plays[1].Slug) + "/.meta.json.tmp-42"));
  for (const auto& name : kept) EXPECT_TRUE(left.contains(name)) << name;
  EXPECT_TRUE(fs::is_symlink(dir + "/.meta.json.tmp-99"));
  EXPECT_EQ(read(outside), "keep me");
  EXPECT_TRUE(fs::is_directory(dir + "/.meta.json.tmp-100"));
  EXPECT_TRUE(fs::exists(dir + "/gallery/.meta.json.tmp-5"));
  EXPECT_TRUE(syncer::readMeta(lib, plays[0].Slug));
}

TEST_F(HostileSite, ASyncRemovesStaleIndexTemporariesOfItsOwnNaming) {
  startLibrary(small(1));
  const std::string outside = root + "-outside.txt";
  write(outside, "keep me");
  // Left by runs killed while writing the index, in its naming and the one of earlier versions.
  const std::vector<std::string> stale = {".index.json.tmp.123", ".index.json.tmp-7",
                                          ".index.json.tmp.18446744073709551615"};
  for (const auto& name : stale) write(root + "/" + name, "{\"half\":");
  // Not of the program's naming, or not a regular file: left alone.
  const std::vector<std::string> kept = {".index.json.tmp.",      ".index.json.tmp.12a",
                                         "index.json.tmp.5",      ".index.json.tmp.123456789012345678901",
                                         ".meta.json.tmp.5",      ".index.json.tmp.5.old"};
  for (const auto& name : kept) write(root + "/" + name, "x");
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/.index.json.tmp.99").c_str()), 0);
  fs::create_directories(root + "/.index.json.tmp.100");

  // Through a library folder that is itself a link.
  const std::string linked = root + "-linked";
  fs::remove(linked);
  fs::create_directory_symlink(root, linked);
  ASSERT_TRUE(m->Start(linked));
  ASSERT_EQ(finished().Phase, syncer::Phase::Done);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.insert(e.path().filename().string());
  for (const auto& name : stale) EXPECT_FALSE(left.contains(name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(left.contains(name)) << name;
  EXPECT_TRUE(fs::is_symlink(root + "/.index.json.tmp.99"));
  EXPECT_TRUE(fs::is_directory(root + "/.index.json.tmp.100"));
  EXPECT_EQ(read(outside), "keep me");
  fs::remove(linked);
  fs::remove(outside);
}

TEST(StaleTemporaries, OnlyBesideTheGivenFile) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("stale-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* name : {".meta.json.tmp-1", ".settings.json.tmp-2", ".index.json.tmp-3"}) {
    std::ofstream(dir / name) << "x";
  }
  settings::RemoveStaleTemporaries((dir / "meta.json").string());
  EXPECT_FALSE(fs::exists(dir / ".meta.json.tmp-1"));
  EXPECT_TRUE(fs::exists(dir / ".settings.json.tmp-2"));
  EXPECT_TRUE(fs::exists(dir / ".index.json.tmp-3"));
  // A folder that is a link is not entered.
  const fs::path link = dir.string() + "-link";
  fs::remove(link);
  fs::create_directory_symlink(dir, link);
  settings::RemoveStaleTemporaries((link / "index.json").string());
  EXPECT_TRUE(fs::exists(dir / ".index.json.tmp-3"));
  // A missing folder is no error.
  settings::RemoveStaleTemporaries((dir / "none" / "meta.json").string());
  fs::remove(link);
  fs::remove_all(dir);
}

// ---- a firmware file swapped for a link ----

TEST_F(HostileSite, AFirmwareFileSwappedForALinkIsFetchedAgain) {
  const auto plays = startRecorded(1);
  const syncer::remotePlay& p = plays.at(0);
  ASSERT_TRUE(parts->firmwareFetch.Run(ctx, lib, p));
  const std::string outside = root + "-outside";
  fs::remove_all(outside);
  fs::create_directories(outside);
  fs::rename(lib.FirmwarePath(p.Slug), outside + "/firmware.bin");
  fs::create_symlink(outside + "/firmware.bin", lib.FirmwarePath(p.Slug));
  const auto victim = testsupport::Tree(outside);
  // Neither current for a sync nor offered to a flash, though the file it names is the one
  // recorded.
  EXPECT_FALSE(syncer::firmwareCurrent(lib, p, syncer::readMeta(lib, p.Slug)));
  EXPECT_FALSE(syncer::LocalFirmware(root, p.Slug));

  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
  EXPECT_EQ(s.FirmwareTotal, 1);
  EXPECT_FALSE(fs::is_symlink(lib.FirmwarePath(p.Slug)));
  expectStored(p);
  EXPECT_TRUE(index().Vezed.at(0).Ready);
  EXPECT_EQ(testsupport::Tree(outside), victim);
  fs::remove_all(outside);
}

// ---- the update check against plays the sync never keeps ----

TEST_F(HostileSite, TheUpdateCheckCountsOnlyPlaysTheSyncKeeps) {
  community::SiteOptions o = small(120);
  o.catalog.invalidSlugEvery = 7;  // on the first page too
  o.catalog.firmwarePercent = 0;
  startLibrary(o);
  auto first = client->page(ctx, {}, 0);
  ASSERT_TRUE(first.has_value());
  int invalidOnFirstPage = 0;
  for (const auto& p : first->Vezed) invalidOnFirstPage += !library::ValidSlug(p.Slug);
  ASSERT_GT(invalidOnFirstPage, 0);

  ASSERT_EQ(sync().Phase, syncer::Phase::Done);
  auto idx = index();
  EXPECT_EQ(idx.Skipped, 120 / 7);
  m->CheckUpdates(ctx, &idx);
  auto u = m->Update();
  EXPECT_EQ(u.Error, "");
  EXPECT_FALSE(u.Available);
  EXPECT_EQ(u.Changes, 0);

  // A real change is still told: new plays at the front (some of them with invalid slugs).
  site->Publish(14);
  m->CheckUpdates(ctx, &idx);
  u = m->Update();
  EXPECT_TRUE(u.Available);
  // The site counts 14 more: that 2 of them will not be kept is not known of the site's count.
  EXPECT_EQ(u.Changes, 14);
  // Most of them beyond the first page: told by the count.
  site->Publish(60);
  m->CheckUpdates(ctx, &idx);
  EXPECT_EQ(m->Update().Changes, 74);

  // After syncing them, nothing again.
  ASSERT_EQ(sync().Phase, syncer::Phase::Done);
  idx = index();
  m->CheckUpdates(ctx, &idx);
  EXPECT_EQ(m->Update().Changes, 0);
  EXPECT_FALSE(m->Update().Available);
}

TEST(IndexSkipped, WrittenOnlyWhenNotZero) {
  library::Index i;
  i.Version = 1;
  EXPECT_EQ(library::EncodeIndex(i).find("skipped"), std::string::npos);
  i.Skipped = 3;
  const std::string text = library::EncodeIndex(i);
  EXPECT_NE(text.find(R"("skipped":3,"vovud":[])"), std::string::npos) << text;
  auto back = library::DecodeIndex(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Skipped, 3);
}

// ---- firmware listed beyond the download limit ----

// A listing served whole by the test: plays whose firmware is listed with these sizes.
std::string sizedListing(const std::vector<std::pair<std::string, int64_t>>& plays) {
  nlohmann::ordered_json j;
  j["ok"] = true;
  j["pagination"] = {{"total", plays.size()}, {"hasMore", false}};
  j["vovud"] = nlohmann::ordered_json::array();
  int64_t id = 0;
  for (const auto& [slug, size] : plays) {
    nlohmann::ordered_json p;
    p["id"] = ++id;
    p["slug"] = slug;
    p["title"] = {{"zh", "固件 " + slug}, {"en", "Firmware " + slug}};
    p["downloads"] = 10 - id;
    p["firmware"] = {
        {"available", true}, {"size", size}, {"sha256", std::string(64, 'c')}, {"url", "/fw/" + slug + ".bin"}};
    j["vovud"].push_back(p);
  }
  return j.dump();
}

TEST_F(HostileSite, FirmwareListedBeyondTheLimitFailsWithoutARequest) {
  syncer::Options o;
  std::atomic<uint64_t> free{1ull << 40};
  o.FreeSpace = [&](const std::string&) -> std::optional<uint64_t> { return free.load(); };
  startLibrary(small(0), o);
  constexpr int64_t limit = syncer::kFirmwareLimit;
  const int64_t huge = std::numeric_limits<int64_t>::max();
  serve(kFirstPage, sizedListing({{"over", limit + 1}, {"huge", huge}}));
  // Too little room for anything at all: the plays that fail at once need none.
  free = 0;
  std::vector<bool> complete;
  m->OnIndex([&] { complete.push_back(lib.LoadIndex()->Complete); });

  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
  EXPECT_EQ(s.FirmwareTotal, 2);
  EXPECT_EQ(s.FirmwareDone, 2);
  EXPECT_EQ(s.Failed, 2);
  EXPECT_EQ(s.BytesTotal, 0);
  ASSERT_EQ(s.Failures.size(), 2u);
  for (const auto& f : s.Failures) EXPECT_EQ(f.Error, "file too large") << f.Slug;
  EXPECT_EQ(count(Kind::Firmware), 0);
  EXPECT_TRUE(waits.taken().empty()) << "not retried";
  EXPECT_EQ(complete, (std::vector<bool>{false, false}));
  for (const auto& p : index().Vezed) {
    EXPECT_TRUE(p.Downloadable) << p.Slug;
    EXPECT_FALSE(p.Ready) << p.Slug;
  }

  // The single fetch ends the same way, also without a request.
  auto st = m->FetchOne(root, "over");
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(WaitFor([&] { return !m->Fetch().Running; }));
  auto f = m->Fetch();
  EXPECT_EQ(f.Slug, "over");
  EXPECT_FALSE(f.Done);
  EXPECT_EQ(f.ErrorCode, util::Code::Network);
  EXPECT_EQ(f.Error, "file too large");
  EXPECT_EQ(count(Kind::Firmware), 0);
}

// ---- metadata writes of many plays at once ----

class MetaWrites : public FirmwareTest {};

TEST_F(MetaWrites, APlaysWriteWaitsOnlyForThatPlay) {
  startLibrary(small(0));
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  // A write of one play that stops halfway, holding what it holds.
  std::thread slow([&] {
    auto st = parts->meta.Update(lib, "slow", std::nullopt, [&](syncer::localState& l) {
      l.SHA256 = "slow";
      std::unique_lock g(mu);
      inside = true;
      cv.notify_all();
      cv.wait(g, [&] { return release; });
    });
    EXPECT_TRUE(st);
  });
  {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return inside; });
  }
  // Another play's write goes through meanwhile.
  auto other = std::async(std::launch::async, [&] {
    return parts->meta.Update(lib, "other", std::nullopt, [](syncer::localState& l) { l.SHA256 = "other"; });
  });
  const bool through = other.wait_for(60s) == std::future_status::ready;
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  slow.join();
  ASSERT_TRUE(through) << "the other play's write waited for the first";
  EXPECT_TRUE(other.get());
  EXPECT_EQ(syncer::readMeta(lib, "slow")->Local.SHA256, "slow");
  EXPECT_EQ(syncer::readMeta(lib, "other")->Local.SHA256, "other");
}

TEST_F(MetaWrites, WritesOfOnePlayLoseNothing) {
  startLibrary(small(0));
  constexpr int kWriters = 8, kEach = 10;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < kEach; k++) {
        const std::string slug = k % 2 == 0 ? "shared" : "play-" + std::to_string(w);
        auto st = parts->meta.Update(lib, slug, std::nullopt, [&](syncer::localState& l) {
          l.Assets["cover" + std::to_string(w) + "-" + std::to_string(k)] = "u";
        });
        EXPECT_TRUE(st) << st.error().Message();
      }
    });
  }
  for (auto& t : writers) t.join();
  auto shared = syncer::readMeta(lib, "shared");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->Local.Assets.size(), size_t{kWriters * kEach / 2});
  for (int w = 0; w < kWriters; w++) {
    auto own = syncer::readMeta(lib, "play-" + std::to_string(w));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->Local.Assets.size(), size_t{kEach / 2});
  }
  std::vector<std::string> stray;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) stray.push_back(e.path().string());
  }
  EXPECT_TRUE(stray.empty());
}

}  // namespace

// The pieces of the sync job on their own: the free-space rule and its arithmetic, the plan of
// what to download, the worker pool with its unbuffered hand-off, the topic definitions and the
// "current" list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "refuse_threads.h"
#include "syncer/for_each.h"
#include "syncer/meta.h"
#include "syncer/state.h"
#include "syncer/sync_plan.h"
#include "syncer/topics.h"
#include "util/guard.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t MiB = 1 << 20;

// The free-space sums saturate instead of wrapping, so a listing with absurd sizes compares as
// needing the largest value rather than a small wrapped one.
TEST(Saturating, HoldsAtTheLargestValue) {
  EXPECT_EQ(syncer::addSaturating(1, 2), 3u);
  EXPECT_EQ(syncer::addSaturating(kMax - 1, 1), kMax);
  EXPECT_EQ(syncer::addSaturating(kMax - 1, 2), kMax);
  EXPECT_EQ(syncer::addSaturating(kMax, kMax), kMax);
  EXPECT_EQ(syncer::mulSaturating(3, 409'600), 1'228'800u);
  // 2^32 times 2^32 is 2^64, one past the largest value, so the product holds at kMax.
  EXPECT_EQ(syncer::mulSaturating(uint64_t{1} << 32, uint64_t{1} << 32), kMax);
  EXPECT_EQ(syncer::mulSaturating(0, kMax), 0u);
}

struct SpaceCase {
  const char* name;
  std::optional<uint64_t> free;
  uint64_t need;
  uint64_t plays;
  std::optional<std::string> message;
};

TEST(FreeSpaceRule, Table) {
  // The rule adds the firmware bytes, 409'600 per play and a 200 MiB margin: 52,428,800 +
  // 40,960,000 + 209,715,200 = 303,104,000 bytes.
  const uint64_t required = 50 * MiB + 100 * 409'600 + 200 * MiB;  // 303,104,000
  // When the sum saturates, the needed figure is kMax in whole MiB plus the 200 MiB margin, and
  // free space of kMax - 1 falls one byte short of it.
  const std::string beyond = fmt::format("need about {} MB, {} MB free", kMax / MiB + 200, (kMax - 1) / MiB);
  // Both figures round down to whole MiB. The worked example needs 303,104,000 bytes, about 289.06
  // MiB, and shows 289; one byte less free also shows 289, so the message can read two equal
  // figures. A need of zero skips the check even with 100 plays and nothing free, and so does
  // unknown free space. One byte of firmware with no plays still needs the whole 200 MiB margin.
  // Free space equal to the saturated need passes.
  const SpaceCase cases[] = {
      {"the worked example", 280 * MiB, 50 * MiB, 100, "need about 289 MB, 280 MB free"},
      {"exactly enough", required, 50 * MiB, 100, std::nullopt},
      {"one byte short", required - 1, 50 * MiB, 100, "need about 289 MB, 289 MB free"},
      {"nothing to download on a full disk", 0, 0, 100, std::nullopt},
      {"free space unknown", std::nullopt, 50 * MiB, 100, std::nullopt},
      {"no plays, a little firmware", 10 * MiB, 1, 0, "need about 200 MB, 10 MB free"},
      {"sizes beyond any disk", kMax - 1, kMax - 5, 3, beyond},
      {"plays beyond any disk", kMax - 1, 1, kMax / 1000, beyond},
      {"the whole range free", kMax, kMax - 5, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(syncer::shortOfSpace(c.free, c.need, c.plays), c.message) << c.name;
  }
}

// Plays as the site lists them, and what a library folder holds of them.
class Plan : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (fs::path(::testing::TempDir()) / ("plan-" + std::to_string(::getpid()))).string();
    fs::remove_all(root_);
    lib_.Root = root_;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Builds the play the way the site lists it and decodes it through the real decoder. A null
  // firmware leaves that member out. A failed decode fails the test and returns an empty play.
  static syncer::remotePlay play(const std::string& slug, nlohmann::json firmware = nullptr, int64_t downloads = 0) {
    nlohmann::json j = {{"id", 1}, {"slug", slug}, {"revisionId", 3}, {"downloads", downloads}};
    if (!firmware.is_null()) j["firmware"] = firmware;
    auto p = syncer::decodeRemotePlay(j.dump());
    EXPECT_TRUE(p) << slug;
    return p ? *p : syncer::remotePlay{};
  }
  static nlohmann::json firmware(int64_t size, const std::string& sha256,
                                 const std::string& format = "esp-merged-0x0") {
    return {{"available", true}, {"size", size}, {"sha256", sha256}, {"url", "/fw.bin"}, {"format", format}};
  }
  // Writes the metadata the library would hold, with the given digest and size, plus a firmware
  // file of fileBytes bytes; a negative size writes the metadata only.
  void recorded(const syncer::remotePlay& p, const std::string& sha256, int64_t fileBytes) {
    fs::create_directories(lib_.PlayDir(p.Slug));
    syncer::metaFile m{.Remote = p.raw, .Local = {}};
    m.Local.SHA256 = sha256;
    m.Local.FirmwareSize = fileBytes;
    std::ofstream(lib_.MetaPath(p.Slug)) << syncer::encodeMeta(m);
    if (fileBytes >= 0) std::ofstream(lib_.FirmwarePath(p.Slug)) << std::string(static_cast<size_t>(fileBytes), 'x');
  }

  std::string root_;
  library::Library lib_;
};

TEST_F(Plan, ValidSlugsMetadataFirmwareAndNeed) {
  const std::string digest(64, 'a');
  const std::string DIGEST(64, 'A');
  constexpr int64_t flash = 8 * MiB;
  constexpr int64_t big = std::numeric_limits<int64_t>::max();
  std::vector<syncer::remotePlay> listed = {
      play("fresh", firmware(100, digest)),
      play("Upper-Case", firmware(1000, digest)),
      play("current", firmware(10, DIGEST)),  // recorded in lower case, file of the listed size
      play("stale", firmware(20, digest)),    // another digest recorded
      play("short", firmware(30, digest)),    // the file is one byte short
      play("bare"),
      play("other-format", firmware(40, digest, "esp-app-0x10000")),
      play("no-digest", firmware(50, "")),
      play("a..b", firmware(1000, digest)),
      play("whole-flash", firmware(flash, digest)),
      // No size: nothing to fetch.
      play("empty", firmware(0, digest)),
      play("negative", firmware(-5, digest)),
      // Beyond the download limit: planned (it fails at once), but needs no room.
      play("beyond-flash", firmware(flash + 1, digest)),
      play("huge", firmware(big, digest)),
  };
  // current is recorded with the lower-case digest and the listed size, so a digest that differs
  // only in case, together with an equal size, keeps it out of the firmware list.
  recorded(listed[2], digest, 10);
  recorded(listed[3], std::string(64, 'b'), 20);
  recorded(listed[4], digest, 29);
  // bare gets metadata but no firmware file, so it appears in the meta map yet has nothing to
  // fetch.
  recorded(listed[5], "", -1);

  auto plan = syncer::planSync(lib_, listed);
  std::vector<std::string> plays, fw, meta;
  for (const auto& p : plan.plays) plays.push_back(p.Slug);
  for (const auto& p : plan.firmware) fw.push_back(p.Slug);
  for (const auto& [slug, m] : plan.meta) meta.push_back(slug);
  // Upper-Case and a..b are missing because their slugs are invalid; every other play keeps its
  // listing order, whatever its firmware.
  EXPECT_EQ(plays, (std::vector<std::string>{"fresh", "current", "stale", "short", "bare", "other-format", "no-digest",
                                             "whole-flash", "empty", "negative", "beyond-flash", "huge"}));
  // Left out of the downloads: current (digest and size match), bare (no firmware), other-format,
  // no-digest, and sizes of zero or below. whole-flash, at exactly 8 MiB, is kept.
  EXPECT_EQ(fw, (std::vector<std::string>{"fresh", "stale", "short", "whole-flash", "beyond-flash", "huge"}));
  // The meta map holds the records already on disk, keyed and therefore ordered by slug, and it
  // keeps the recorded digest rather than the listed one.
  EXPECT_EQ(meta, (std::vector<std::string>{"bare", "current", "short", "stale"}));
  EXPECT_EQ(plan.meta.at("stale").Local.SHA256, std::string(64, 'b'));
  // beyond-flash and huge are planned but add nothing to the need, which also keeps huge's int64
  // maximum out of the sum: 100 + 20 + 30 + 8,388,608.
  EXPECT_EQ(plan.need, 100u + 20 + 30 + flash);
}

// A pool's steps, watched: how many run at once, which plays were handed over, and a gate
// that holds the steps until the test opens it.
class Pool : public ::testing::Test {
 protected:
  static std::vector<syncer::remotePlay> plays(int n) {
    std::vector<syncer::remotePlay> out(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) out[static_cast<size_t>(i)].Slug = "p" + std::to_string(i);
    return out;
  }
  // Each step records its play, raises the running count and its peak, and opens the gate once
  // fillTo_ steps run together. It then blocks until the gate is open. The count drops only after
  // the wait, so peak_ is the number of steps held at once.
  std::function<void(const syncer::remotePlay&)> step() {
    return [this](const syncer::remotePlay& p) {
      std::unique_lock lock(mu_);
      seen_.push_back(p.Slug);
      peak_ = std::max(peak_, ++running_);
      if (fillTo_ > 0 && running_ >= fillTo_) open_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      --running_;
    };
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool waitRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return running_ >= n; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  int running_ = 0;
  int peak_ = 0;
  bool open_ = false;
  int fillTo_ = 0;  // the gate opens once this many steps run at once
};

TEST_F(Pool, EveryPlayOnceOnAsManyWorkersAsAsked) {
  auto list = plays(40);
  // With the gate closed until four steps run together, the call can only return if four workers
  // hold plays at once; a peak_ of exactly 4 shows there was no fifth.
  fillTo_ = 4;  // the first steps wait until all four workers have one
  EXPECT_TRUE(syncer::forEach(util::Context::Background(), list, 4, step()));
  EXPECT_EQ(peak_, 4);
  ASSERT_EQ(seen_.size(), list.size());
  std::set<std::string> distinct(seen_.begin(), seen_.end());
  EXPECT_EQ(distinct.size(), list.size());
}

TEST_F(Pool, AtLeastOneWorker) {
  // Zero and negative counts fall back to one worker: the plays run in list order and never two at
  // once.
  for (int64_t workers : {int64_t{0}, int64_t{-3}}) {
    seen_.clear();
    peak_ = 0;
    open_ = true;
    auto list = plays(5);
    EXPECT_TRUE(syncer::forEach(util::Context::Background(), list, workers, step()));
    EXPECT_EQ(seen_, (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4"})) << workers;
    EXPECT_EQ(peak_, 1);
  }
  seen_.clear();
  EXPECT_TRUE(syncer::forEach(util::Context::Background(), {}, 8, step()));
  EXPECT_TRUE(seen_.empty());
}

TEST_F(Pool, ARefusedWorkerHandsNothingOver) {
  auto list = plays(10);
  open_ = true;
  util::Status st;
  {
    testthreads::Refusal refusal(2);
    st = syncer::forEach(util::Context::Background(), list, 4, step());
  }
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(util::ErrFault)) << st.error().Message();
  // No step ran, so the failed start left no play in any worker's hands.
  EXPECT_TRUE(seen_.empty());
}

TEST_F(Pool, CancellationHandsNothingMoreOver) {
  auto list = plays(10);
  util::Context ctx = util::Context::Background().WithCancel();
  std::jthread pool([&] { EXPECT_TRUE(syncer::forEach(ctx, list, 2, step())); });
  // Both workers hold a play; the third is not taken, so it is not handed over either.
  ASSERT_TRUE(waitRunning(2));
  // The cancel comes before the gate opens, so the two held steps finish and the workers then find
  // the context ended.
  ctx.Cancel();
  open();
  pool.join();
  std::multiset<std::string> seen(seen_.begin(), seen_.end());
  EXPECT_EQ(seen, (std::multiset<std::string>{"p0", "p1"}));

  seen_.clear();
  EXPECT_TRUE(syncer::forEach(ctx, list, 2, step()));
  EXPECT_TRUE(seen_.empty()) << "an ended context hands over nothing";
}

TEST_F(Pool, ADeadlineEndsTheHandOverToo) {
  auto list = plays(10);
  util::Context ctx = util::Context::Background().WithTimeout(1ms);
  open_ = true;
  ASSERT_TRUE(testsupport::WaitFor([&] { return ctx.Done(); }));
  EXPECT_TRUE(syncer::forEach(ctx, list, 2, step()));
  EXPECT_TRUE(seen_.empty());
}

// Removes only the first entry equal to the title and leaves later duplicates. An empty title is
// matched like any other, and an absent one changes nothing.
TEST(Current, DropsTheFirstEqualTitleOnly) {
  std::vector<std::string> current = {"贪吃蛇", "时钟", "贪吃蛇", ""};
  syncer::dropCurrent(current, "贪吃蛇");
  EXPECT_EQ(current, (std::vector<std::string>{"时钟", "贪吃蛇", ""}));
  syncer::dropCurrent(current, "");
  EXPECT_EQ(current, (std::vector<std::string>{"时钟", "贪吃蛇"}));
  syncer::dropCurrent(current, "missing");
  EXPECT_EQ(current, (std::vector<std::string>{"时钟", "贪吃蛇"}));
}

TEST(TopicDefs, TagsThenTabsAsTheSiteOrdersThem) {
  auto first = syncer::decodeListResponse(R"({
    "discoveryTags": [
      {"key": "must-play", "name": {"zh": "必玩", "en": "Must play"}, "enabled": true},
      {"key": "hot", "name": {"zh": "热门", "en": "Hot"}, "enabled": true},
      {"key": "must-play", "name": {"zh": "必玩二", "en": "Must play 2"}, "enabled": true},
      {"key": "must-play", "name": {"zh": "关", "en": "Off"}, "enabled": false}
    ],
    "discoveryTabs": [
      {"key": "all", "name": {"zh": "全部", "en": "All"}, "enabled": true, "visible": true},
      {"key": "entry:games", "name": {"zh": "游戏", "en": "Games"}, "enabled": true, "visible": true},
      {"key": "entry:", "name": {"zh": "空", "en": "Empty"}, "enabled": true, "visible": true},
      {"key": "entry:hidden", "name": {"zh": "隐", "en": "Hidden"}, "enabled": true, "visible": false},
      {"key": "entry:off", "name": {"zh": "关", "en": "Off"}, "enabled": false, "visible": true},
      {"key": "Entry:case", "name": {"zh": "大", "en": "Case"}, "enabled": true, "visible": true}
    ]})").value();
  // Tags come first in site order; disabled ones are dropped, duplicate keys are kept, and the tag
  // serves as both key and tag. A tab counts only when it is enabled, visible and starts with
  // "entry:" in exactly that case. Its key is the rest of the text, so "entry:" gives an empty
  // key, while "all" and "Entry:case" are dropped.
  std::vector<syncer::topicDef> want = {
      {"must-play", "must-play", {"必玩", "Must play"}},
      {"must-play", "must-play", {"必玩二", "Must play 2"}},
      {"games", "entry:games", {"游戏", "Games"}},
      {"", "entry:", {"空", "Empty"}},
  };
  EXPECT_EQ(syncer::topicDefs(first), want);
  EXPECT_TRUE(syncer::topicDefs(syncer::listResponse{}).empty());
}

}  // namespace

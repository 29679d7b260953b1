// Whole syncs against the simulated community site: a first sync into an empty folder, a sync of
// an unchanged and of a changed catalog, rate-limit storms in the firmware phase, a single fetch
// jumping the queue, cancellation in each phase, too little free space, and every other ending
// of the job with what it leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <stdexcept>

#include "platform/fs.h"
#include "move_rig.h"
#include "sync_rig.h"
#include "syncer/assets.h"
#include "syncer/free_space.h"
#include "syncer/fw_queue.h"
#include "syncer/topics.h"
#include "support/files.h"
#include "support/poll.h"

namespace {

using syncertest::kFirstPage;

using namespace std::chrono_literals;
using community::Fault;
using community::Kind;
using syncertest::FirmwareTest;
using syncertest::SyncTest;
namespace fs = std::filesystem;

// This is a prefix: a fault scripted on it matches the first page of every topic's listing,
// whatever the tag.
constexpr const char* kTopicQuery = "/api/vovud?limit=50&offset=0&tag=";
// When this request fails, the recommendations come from the fallback, as the fallback tests show.
constexpr const char* kBootstrap = "/api/vovud?bootstrap=true";

class Sync : public SyncTest {
 protected:
  // A catalog of n plays with small firmware, and a few of each oddity.
  static community::SiteOptions catalog(int n) {
    community::SiteOptions o = small(n);
    o.catalog.authors = 7;  // one avatar name with a blank, which no library stores
    return o;
  }
  // deeper moved root below base_, so base_ is the folder the test owns. It is removed after the
  // parent's teardown, and only when deeper was called.
  void TearDown() override {
    if (m) m->Cancel();
    std::string base = base_;
    SyncTest::TearDown();
    if (!base.empty()) fs::remove_all(base);
  }
  // The library in a folder below the test's own, which the sync has to make.
  void deeper(const std::string& sub) {
    // root and lib.Root move together, so the library folder the sync is given does not exist yet,
    // and the sync must create every level.
    base_ = root;
    root += "/" + sub;
    lib.Root = root;
  }

  bool reaches(const std::string& phase) {
    return testsupport::WaitFor([&] { return syncer::Name(m->Snapshot().Phase) == phase; });
  }
  // True once one request hangs at the site, within 60 s.
  bool hangs() { return site->WaitHanging(1, 60s); }

  // The whole listing as the site gives it now (asked by the test's own client, so clear the
  // site's log after it).
  std::vector<syncer::remotePlay> catalogNow() {
    auto l = client->listAll(ctx, {});
    EXPECT_TRUE(l.has_value());
    return l ? l->Vezed : std::vector<syncer::remotePlay>{};
  }
  // Only plays whose slug the library accepts get a folder or an index entry, so every expectation
  // is built from this subset.
  static std::vector<syncer::remotePlay> valid(const std::vector<syncer::remotePlay>& plays) {
    std::vector<syncer::remotePlay> out;
    for (const auto& p : plays) {
      if (library::ValidSlug(p.Slug)) out.push_back(p);
    }
    return out;
  }
  static std::vector<syncer::remotePlay> fetchable(const std::vector<syncer::remotePlay>& plays) {
    std::vector<syncer::remotePlay> out;
    for (const auto& p : valid(plays)) {
      if (syncer::fetchableFirmware(p)) out.push_back(p);
    }
    return out;
  }

  // A failed load fails the test and yields an empty index, so the later checks report a failure
  // instead of crashing.
  library::Index index() {
    auto i = lib.LoadIndex();
    EXPECT_TRUE(i.has_value()) << i.error().Message();
    return i ? *i : library::Index{};
  }
  // An index that no sync writes, to tell whether one was written.
  void oldIndex() {
    // Its origin "before" matches no site, and its bytes are kept, so indexUntouched compares the
    // file byte for byte.
    library::Index before;
    before.Origin = "before";
    before.Topics = {{.Key = "must-play", .Tag = "must-play", .Name = {"必玩", "Must play"}, .IDs = {7, 8}}};
    before.Recommendations = {7};
    ASSERT_TRUE(lib.SaveIndex(before));
    indexBefore_ = read(lib.IndexPath());
  }
  bool indexUntouched() { return read(lib.IndexPath()) == indexBefore_; }

  // The folder holds exactly what the listing asks for: metadata, pictures, avatar, firmware.
  void expectMirrored(const std::vector<syncer::remotePlay>& listing) {
    std::set<std::string> folders;
    // The folders under vovud are collected first, so that leftovers of plays no longer listed are
    // caught at the end.
    for (const auto& e : fs::directory_iterator(root + "/vovud")) folders.insert(e.path().filename().string());
    std::set<std::string> slugs;
    for (const auto& p : valid(listing)) {
      slugs.insert(p.Slug);
      auto rec = syncer::readMeta(lib, p.Slug);
      ASSERT_TRUE(rec) << p.Slug;
      ASSERT_TRUE(rec->Remote);
      EXPECT_EQ(*rec->Remote, p.raw);
      auto wanted = syncer::wantedAssets(p);
      EXPECT_EQ(rec->Local.Assets, wanted) << p.Slug;
      for (const auto& [name, url] : wanted) EXPECT_GT(platform::RegularFileSize(lib.PlayDir(p.Slug) + "/" + name), 0) << name;
      std::string avatar = p.AuthorProfile ? p.AuthorProfile->AvatarURL : "";
      // Avatar URLs containing "%20" are never stored, and an author without a profile has none. A
      // stored avatar sits in avatars under the last segment of its URL.
      if (avatar.empty() || avatar.find("%20") != std::string::npos) {
        EXPECT_EQ(rec->Local.Avatar, "") << p.Slug;
      } else {
        EXPECT_EQ(rec->Local.Avatar, "avatars" + avatar.substr(avatar.rfind('/'))) << p.Slug;
        EXPECT_GT(platform::RegularFileSize(root + "/" + rec->Local.Avatar), 0);
      }
      if (syncer::fetchableFirmware(p)) {
        expectStored(p);
      } else {
        EXPECT_FALSE(fs::exists(lib.FirmwarePath(p.Slug))) << p.Slug;
      }
    }
    // Every folder is either a listed valid play or one counted as removed; removed plays keep
    // their folders.
    for (const auto& f : folders) EXPECT_TRUE(slugs.contains(f) || removedSlugs_.contains(f)) << f;
  }
  // The index lists the valid plays in listing order with their readiness, then the removed.
  void expectIndexed(const library::Index& idx, const std::vector<syncer::remotePlay>& listing, bool complete) {
    // The index lists the valid plays in listing order, then removedSlugs_ in its sorted order,
    // and marks each play removed only if it is in that set.
    EXPECT_EQ(idx.Version, 1);
    EXPECT_EQ(idx.Origin, site->Origin());
    EXPECT_EQ(idx.Complete, complete);
    std::vector<std::string> want, got;
    for (const auto& p : valid(listing)) want.push_back(p.Slug);
    for (const auto& r : removedSlugs_) want.push_back(r);
    for (const auto& p : idx.Vezed) {
      got.push_back(p.Slug);
      EXPECT_EQ(p.Removed, removedSlugs_.contains(p.Slug)) << p.Slug;
    }
    EXPECT_EQ(got, want);
    std::map<std::string, bool> ready;
    for (const auto& p : idx.Vezed) ready[p.Slug] = p.Ready;
    // A listed play is ready exactly when its firmware is fetchable; looking up a slug the index
    // lacks reads false.
    for (const auto& p : valid(listing)) EXPECT_EQ(ready[p.Slug], syncer::fetchableFirmware(p)) << p.Slug;
  }
  // The topics and recommendations the site gives now.
  void expectTopics(const library::Index& idx) {
    // The comparison is with what the site gives now through the test's own client. The site must
    // not have changed since the sync, and these requests enter its log.
    auto first = client->page(ctx, {}, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(idx.Taxonomy, first->Taxonomy);
    auto defs = syncer::topicDefs(*first);
    ASSERT_EQ(idx.Topics.size(), defs.size());
    ASSERT_FALSE(defs.empty());
    for (size_t k = 0; k < defs.size(); k++) {
      EXPECT_EQ(idx.Topics[k].Key, defs[k].key);
      EXPECT_EQ(idx.Topics[k].Tag, defs[k].tag);
      EXPECT_EQ(idx.Topics[k].Name, defs[k].name);
      auto ids = client->listIDs(ctx, syncer::Query{{"tag", {defs[k].tag}}});
      ASSERT_TRUE(ids.has_value());
      // Each topic keeps the ids the site lists for its tag, in the site's order.
      EXPECT_EQ(idx.Topics[k].IDs, *ids) << defs[k].key;
    }
    auto recs = client->recommendations(ctx);
    ASSERT_TRUE(recs.has_value());
    EXPECT_FALSE(recs->empty());
    EXPECT_EQ(idx.Recommendations, *recs);
  }
  // A site path of a listed URL: the origin of an absolute URL dropped.
  std::string pathOf(const std::string& url) {
    const std::string origin = site->Origin();
    // Relative URLs pass through unchanged; absolute ones on the site lose the origin, so both
    // kinds compare with the logged targets.
    return url.starts_with(origin) ? url.substr(origin.size()) : url;
  }
  std::multiset<std::string> requested(Kind k) {
    auto t = targetsOf(k);
    // A multiset, so a target asked for twice counts twice.
    return {t.begin(), t.end()};
  }

  std::string base_;
  std::string indexBefore_;
  std::set<std::string> removedSlugs_;
};

// Phase at each index hook call, and the index as it was written then.
struct Hooked {
  std::mutex mu;
  std::vector<std::string> phases;
  std::vector<bool> complete;
  std::vector<size_t> ready;
};

TEST_F(Sync, FirstSyncIntoAnEmptyFolder) {
  community::SiteOptions o = catalog(60);
  o.catalog.invalidSlugEvery = 13;
  o.catalog.noFirmwareEvery = 11;
  o.catalog.otherFormatEvery = 17;
  o.catalog.emptyImageEvery = 9;
  startLibrary(o);
  auto listing = catalogNow();
  ASSERT_EQ(listing.size(), 60u);
  // The log is cleared after catalogNow's own requests, so the request counts at the end belong to
  // the sync alone.
  site->ClearLog();
  deeper("deeper/library");

  Hooked hooked;
  // At each index write the hook records the phase, whether the file on disk says complete, and
  // the size of the ready set.
  m->OnIndex([&] {
    auto idx = lib.LoadIndex();
    std::lock_guard g(hooked.mu);
    hooked.phases.emplace_back(syncer::Name(m->Snapshot().Phase));
    hooked.complete.push_back(idx && idx->Complete);
    hooked.ready.push_back(m->Ready().Slugs.size());
  });
  const int64_t versionBefore = m->Ready().Version;
  auto s = sync();

  const auto plays = valid(listing);
  const auto withFirmware = fetchable(listing);
  // The options must have produced invalid slugs and plays without fetchable firmware, or the
  // counts below would prove nothing.
  ASSERT_LT(plays.size(), listing.size());
  ASSERT_LT(withFirmware.size(), plays.size());
  int64_t need = 0;
  // need is the sum of the listed firmware sizes, which is the BytesTotal the sync must report.
  for (const auto& p : withFirmware) need += p.Firmware->Size;

  EXPECT_EQ(s.Phase, syncer::Phase::Done);
  EXPECT_EQ(s.Kind, syncer::JobKind::Sync);
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.ErrorCode, std::nullopt);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.FirmwareTotal, static_cast<int64_t>(withFirmware.size()));
  EXPECT_EQ(s.FirmwareDone, s.FirmwareTotal);
  // Total, Done and Added all count firmware downloads only: a first sync adds each fetchable play
  // once and updates none.
  EXPECT_EQ(s.Total, s.FirmwareTotal);
  EXPECT_EQ(s.Done, s.FirmwareTotal);
  EXPECT_EQ(s.Added, s.FirmwareTotal);
  EXPECT_EQ(s.Updated, 0);
  EXPECT_EQ(s.Failed, 0);
  EXPECT_EQ(s.Removed, 0);
  EXPECT_TRUE(s.Failures.empty());
  EXPECT_TRUE(s.Current.empty());
  EXPECT_EQ(s.BytesTotal, need);
  // BytesDone grows past BytesTotal, so it counts bytes beyond the firmware's.
  EXPECT_GT(s.BytesDone, need);
  EXPECT_FALSE(s.FinishedAt.IsZero());

  // A completed sync also records an update check that finds nothing new.
  auto u = m->Update();
  EXPECT_FALSE(u.CheckedAt.IsZero());
  EXPECT_FALSE(u.Checking);
  EXPECT_FALSE(u.Available);
  EXPECT_EQ(u.Error, "");

  // Written twice, the first time before any firmware and so incomplete; the ready set filled
  // in the firmware phase and emptied by the final write.
  EXPECT_EQ(hooked.phases, (std::vector<std::string>{"catalog", "indexing"}));
  EXPECT_EQ(hooked.complete, (std::vector<bool>{false, true}));
  EXPECT_EQ(hooked.ready, (std::vector<size_t>{0, 0}));
  EXPECT_TRUE(m->Ready().Slugs.empty());
  // Version counts each Mark and each Reset. That gives one rise per stored firmware plus two
  // other changes, while both hook readings saw an empty set.
  EXPECT_EQ(m->Ready().Version - versionBefore, 2 + static_cast<int64_t>(withFirmware.size()));

  expectMirrored(listing);
  auto idx = index();
  expectIndexed(idx, listing, true);
  expectTopics(idx);
  // A complete sync leaves no temp folder behind; the avatars folder exists because avatars were
  // stored.
  EXPECT_FALSE(fs::exists(lib.TempDir()));
  EXPECT_TRUE(fs::is_directory(root + "/avatars"));

  // One request per picture and firmware; each stored avatar once.
  std::multiset<std::string> pictures, firmware;
  std::set<std::string> avatars;
  for (const auto& p : plays) {
    for (const auto& [name, url] : syncer::wantedAssets(p)) pictures.insert(pathOf(url));
    if (auto r = syncer::readMeta(lib, p.Slug); r && !r->Local.Avatar.empty()) avatars.insert(r->Local.Avatar);
  }
  for (const auto& p : withFirmware) firmware.insert(p.Firmware->URL);
  // Equal multisets mean each picture and each firmware was asked for exactly once.
  EXPECT_EQ(requested(Kind::Picture), pictures);
  EXPECT_EQ(requested(Kind::Firmware), firmware);
  // An avatar used by several plays is fetched only once: the avatar requests equal the number of
  // distinct stored avatars.
  EXPECT_EQ(count(Kind::Avatar), static_cast<int64_t>(avatars.size()));
  EXPECT_GE(avatars.size(), 2u);
}

TEST_F(Sync, AnUnchangedCatalogAsksOnlyForTheCatalog) {
  startLibrary(catalog(30));
  auto first = sync();
  ASSERT_EQ(first.Phase, syncer::Phase::Done);
  auto before = index();

  // A new manager, as after a restart: what is on disk decides, not what the last one knew.
  m = std::make_unique<syncer::Manager>(m->Client);
  site->ClearLog();
  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Done);
  EXPECT_EQ(s.FirmwareTotal, 0);
  EXPECT_EQ(s.Added + s.Updated + s.Failed, 0);
  EXPECT_EQ(s.BytesTotal, 0);
  EXPECT_EQ(s.BytesDone, 0);
  // Only listing, topic and bootstrap requests are made; no picture, avatar or firmware is fetched
  // again.
  for (const auto& r : site->Requests()) {
    EXPECT_TRUE(r.kind == Kind::Listing || r.kind == Kind::Topic || r.kind == Kind::Bootstrap) << r.target;
  }
  EXPECT_EQ(count(Kind::Listing), 1);
  EXPECT_EQ(count(Kind::Bootstrap), 1);
  EXPECT_GT(count(Kind::Topic), 0);
  auto after = index();
  EXPECT_TRUE(after.Complete);
  // SyncedAt is the one member allowed to differ; copying it lets the rest compare as one
  // document.
  before.SyncedAt = after.SyncedAt;
  EXPECT_EQ(nlohmann::ordered_json(after), nlohmann::ordered_json(before));
}

TEST_F(Sync, AChangedCatalogUpdatesExactlyWhatChanged) {
  startLibrary(catalog(60));
  auto old = catalogNow();
  ASSERT_EQ(sync().Phase, syncer::Phase::Done);

  // The next generation changes, adds and removes plays; catalogNow reads it before the log is
  // cleared.
  site->NextGeneration();
  auto now = catalogNow();
  site->ClearLog();
  std::map<std::string, syncer::remotePlay> before, after;
  for (const auto& p : valid(old)) before[p.Slug] = p;
  for (const auto& p : valid(now)) after[p.Slug] = p;

  std::multiset<std::string> pictures, firmware;
  std::set<std::string> stale;
  int64_t added = 0, updated = 0;
  // The expectations are rebuilt from the two listings. A picture is asked for when its play is
  // new, its name is new, or its URL changed. An old picture name that the new listing drops is
  // stale and must be deleted.
  for (const auto& [slug, p] : after) {
    auto was = before.find(slug);
    auto wanted = syncer::wantedAssets(p);
    for (const auto& [name, url] : wanted) {
      if (was == before.end() || syncer::wantedAssets(was->second).count(name) == 0 ||
          syncer::wantedAssets(was->second).at(name) != url) {
        pictures.insert(pathOf(url));
      }
    }
    if (was != before.end()) {
      for (const auto& [name, url] : syncer::wantedAssets(was->second)) {
        if (!wanted.contains(name)) stale.insert(lib.PlayDir(slug) + "/" + name);
      }
    }
    // Firmware counts as changed for a new play, when either side lacks firmware, or when the
    // digests differ ignoring case. Only firmware that is both changed and fetchable is
    // downloaded.
    bool changed = was == before.end() || !was->second.Firmware || !p.Firmware ||
                   !util::EqualFold(was->second.Firmware->SHA256, p.Firmware->SHA256);
    if (syncer::fetchableFirmware(p) && changed) {
      firmware.insert(p.Firmware->URL);
      (was != before.end() && syncer::fetchableFirmware(was->second) ? updated : added)++;
    }
  }
  // Plays missing from the new listing are the removed ones; expectIndexed and expectMirrored read
  // this set.
  for (const auto& [slug, p] : before) {
    if (!after.contains(slug)) removedSlugs_.insert(slug);
  }
  // The generation brings each kind of change.
  ASSERT_FALSE(pictures.empty());
  ASSERT_GT(updated, 0);
  ASSERT_GT(added, 0);
  ASSERT_FALSE(removedSlugs_.empty());

  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Done);
  EXPECT_EQ(requested(Kind::Picture), pictures);
  EXPECT_EQ(requested(Kind::Firmware), firmware);
  EXPECT_EQ(s.Updated, updated);
  EXPECT_EQ(s.Added, added);
  EXPECT_EQ(s.Removed, static_cast<int64_t>(removedSlugs_.size()));
  for (const auto& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  // A removed play keeps its metadata, and keeps its firmware file exactly when the old listing
  // made that firmware fetchable.
  for (const auto& r : removedSlugs_) {
    EXPECT_TRUE(fs::exists(lib.MetaPath(r))) << r;
    EXPECT_EQ(fs::exists(lib.FirmwarePath(r)), syncer::fetchableFirmware(before[r])) << r;
  }
  expectMirrored(now);
  expectIndexed(index(), now, true);
}

TEST_F(Sync, RateLimitStormsInTheFirmwarePhase) {
  startPaused(catalog(12));
  auto withFirmware = fetchable(catalogNow());
  site->ClearLog();
  // The first six firmware requests get 429 with Retry-After 45, so the phase pauses for at least
  // 45 s on the test clock.
  site->Script(Fault{.prefix = "/files/firmware/", .times = 6, .status = 429, .retryAfter = "45"});

  // Hold the pause: both workers wait, no download runs, nothing is counted.
  clock.hold();
  ASSERT_TRUE(m->Start(root));
  ASSERT_TRUE(clock.waitHeld(2));
  auto paused = m->Snapshot();
  EXPECT_EQ(paused.Phase, syncer::Phase::Firmware);
  EXPECT_FALSE(paused.ThrottledUntil.IsZero());
  EXPECT_GE(paused.ThrottledUntil.Point() - clock.Now().Point(), 45s);
  // While paused, nothing counts: no firmware is done or failed, and no play is in current.
  EXPECT_EQ(paused.FirmwareDone, 0);
  EXPECT_EQ(paused.Failed, 0);
  EXPECT_TRUE(paused.Current.empty());
  // The firmware targets tried before the pause, kept to check below that each was tried again.
  const auto firstTries = targetsOf(Kind::Firmware);
  ASSERT_FALSE(firstTries.empty());
  clock.release();

  auto s = finished();
  EXPECT_EQ(s.Phase, syncer::Phase::Done);
  EXPECT_EQ(s.Failed, 0);
  EXPECT_TRUE(s.Failures.empty());
  EXPECT_EQ(s.FirmwareDone, static_cast<int64_t>(withFirmware.size()));
  EXPECT_EQ(s.Added, s.FirmwareDone);
  EXPECT_TRUE(s.ThrottledUntil.IsZero());
  // Each fetchable firmware is requested once, plus the six refused tries.
  EXPECT_EQ(count(Kind::Firmware), static_cast<int64_t>(withFirmware.size()) + 6);
  EXPECT_GE(clock.total(), 45s) << "every pause waited out";
  // The plays that met the limit were tried again and stored.
  auto all = targetsOf(Kind::Firmware);
  for (const auto& t : firstTries) EXPECT_GE(std::count(all.begin(), all.end(), t), 2) << t;
  for (const auto& p : withFirmware) expectStored(p);
  EXPECT_TRUE(index().Complete);
}

// The firmware phase with one worker, whose first download the site holds; the plays in the
// order the phase takes them.
class HandedOver : public Sync {
 protected:
  // One worker makes the order fixed: plays by downloads, highest first, with ties in listing
  // order through stable_sort. The first download is held at the site, so the sync stays in the
  // firmware phase until the release.
  std::vector<syncer::remotePlay> startHeld() {
    startLibrary(catalog(8));
    m->FirmwareWorkers = 1;
    auto order = fetchable(catalogNow());
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.Downloads > b.Downloads; });
    EXPECT_GE(order.size(), 3u);
    site->ClearLog();
    site->Script(Fault{.prefix = order[0].Firmware->URL, .times = 1, .hold = true});
    EXPECT_TRUE(m->Start(root));
    EXPECT_TRUE(site->WaitHanging(1, 60s));
    EXPECT_EQ(m->Snapshot().Phase, syncer::Phase::Firmware);
    return order;
  }
};

// With four plays, for example, the requests run o0, o3, o1, o2: the held download, then the
// asked-for last play, then the rest in order without it.
TEST_F(HandedOver, ASingleFetchJumpsTheQueue) {
  auto order = startHeld();
  ASSERT_GE(order.size(), 3u);
  const auto& last = order.back();
  ASSERT_TRUE(m->FetchOne(root, last.Slug));
  EXPECT_TRUE(m->Fetch().Running);
  // A second single fetch is refused while the first still waits for the phase.
  EXPECT_EQ(m->FetchOne(root, order[1].Slug).error().Message(), "busy") << "one single fetch at a time";
  site->Release();

  // After the release the sync runs to its end; the firmware targets in request order show which
  // play went first.
  auto s = finished();
  EXPECT_EQ(s.Phase, syncer::Phase::Done);
  auto fw = targetsOf(Kind::Firmware);
  ASSERT_EQ(fw.size(), order.size());
  EXPECT_EQ(fw[0], order[0].Firmware->URL) << "the download under way first";
  EXPECT_EQ(fw[1], last.Firmware->URL) << "then the asked-for play";
  for (size_t k = 2; k < order.size(); k++) EXPECT_EQ(fw[k], order[k - 1].Firmware->URL) << "then by downloads";
  auto f = m->Fetch();
  EXPECT_EQ(f.Slug, last.Slug);
  EXPECT_FALSE(f.Running);
  EXPECT_TRUE(f.Done);
  EXPECT_EQ(f.ErrorCode, std::nullopt);
}

TEST_F(HandedOver, AFailureEndsItAsOther) {
  auto order = startHeld();
  ASSERT_GE(order.size(), 3u);
  const auto& asked = order[2];
  // This play's firmware answers 404, so the fetch ends as Other with the client's HTTP message,
  // and the sync counts exactly one failure.
  site->Script(Fault{.prefix = asked.Firmware->URL, .status = 404});
  ASSERT_TRUE(m->FetchOne(root, asked.Slug));
  site->Release();
  EXPECT_EQ(finished().Failed, 1);
  auto f = m->Fetch();
  EXPECT_EQ(f.Slug, asked.Slug);
  EXPECT_FALSE(f.Running);
  EXPECT_FALSE(f.Done);
  EXPECT_EQ(f.ErrorCode, util::Code::Other);
  EXPECT_EQ(f.Error, fmt::format("HTTP 404: {}{}", site->Origin(), asked.Firmware->URL));
}

// A sync cancelled before its phase took the slug handed over: the fetch ends unfetched, and
// once the sync has ended a fetch runs alone.
TEST_F(HandedOver, NotFetchedEndsWithThePhase) {
  auto order = startHeld();
  ASSERT_GE(order.size(), 3u);
  const auto& asked = order.back();
  ASSERT_TRUE(m->FetchOne(root, asked.Slug));
  // The cancel comes while the first download is held, so the phase ends before it reaches the
  // asked-for play.
  m->Cancel();
  site->Release();
  EXPECT_EQ(finished().Phase, syncer::Phase::Cancelled);
  auto f = m->Fetch();
  EXPECT_EQ(f.Slug, asked.Slug);
  EXPECT_FALSE(f.Running);
  EXPECT_FALSE(f.Done);
  EXPECT_EQ(f.ErrorCode, util::Code::Other);
  EXPECT_EQ(f.Error, syncer::ErrNotFetched.text);
  // Only the held download was ever requested.
  EXPECT_EQ(targetsOf(Kind::Firmware), std::vector<std::string>{order[0].Firmware->URL});

  // Once the sync is over, the same fetch runs on its own and stores the firmware.
  ASSERT_TRUE(m->FetchOne(root, asked.Slug));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !m->Fetch().Running; }));
  EXPECT_TRUE(m->Fetch().Done);
}

// Where a cancellation comes, and what it leaves.
struct CancelCase {
  const char* phase;
  const char* hangAt;  // a request prefix that hangs
  // indexWritten says whether a new index replaces the file oldIndex wrote; tmpKept says whether
  // the temp folder remains after the cancel.
  bool indexWritten;
  bool tmpKept;
};

TEST_F(Sync, CancellationInEachPhase) {
  // The second listing page, the topic listings, the pictures and the firmware hang in turn. The
  // index is first written in the catalog phase, so only the last two cases change it. The temp
  // folder is gone only when the firmware phase was reached.
  const CancelCase cases[] = {
      {"listing", "/api/vovud?limit=50&offset=50", false, true},
      {"topics", kTopicQuery, false, true},
      {"catalog", "/media/plays/", true, true},
      {"firmware", "/files/firmware/", true, false},
  };
  startLibrary(catalog(60));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    // Each case starts on an empty folder with the old index and a fresh manager; ClearScript
    // drops the previous case's fault.
    fs::remove_all(root);
    fs::create_directories(root);
    oldIndex();
    m = std::make_unique<syncer::Manager>(m->Client);
    site->ClearScript();
    site->Script(Fault{.prefix = c.hangAt, .times = 1, .hangAfter = 0});

    ASSERT_TRUE(m->Start(root));
    ASSERT_TRUE(hangs());
    auto during = m->Snapshot();
    EXPECT_EQ(syncer::Name(during.Phase), c.phase);
    // With 60 plays in pages of 50, the hang on the second page comes after 50 of the 60 are
    // listed.
    if (std::string(c.phase) == "listing") {
      EXPECT_EQ(during.Done, 50);
      EXPECT_EQ(during.Total, 60);
    }
    if (std::string(c.phase) == "catalog" || std::string(c.phase) == "firmware") {
      EXPECT_FALSE(during.Current.empty()) << "the play in hand is shown";
    }
    m->Cancel();
    auto s = finished();
    // Waits until the hanging request is released, so the next case's hangs() sees only its own
    // request.
    ASSERT_TRUE(testsupport::WaitFor([&] { return site->Hanging() == 0; }));

    EXPECT_EQ(s.Phase, syncer::Phase::Cancelled);
    EXPECT_EQ(s.ErrorCode, std::nullopt);
    EXPECT_EQ(s.Error, "");
    EXPECT_TRUE(s.Current.empty());
    EXPECT_TRUE(m->Update().CheckedAt.IsZero()) << "the update record stays";
    if (c.indexWritten) {
      auto idx = index();
      EXPECT_EQ(idx.Origin, site->Origin());
      EXPECT_FALSE(idx.Complete);
    } else {
      EXPECT_TRUE(indexUntouched());
    }
    EXPECT_EQ(fs::exists(lib.TempDir()), c.tmpKept);
    if (std::string(c.phase) == "firmware") {
      // The cancel came mid-phase, so some firmware is left undone.
      EXPECT_LT(s.FirmwareDone, s.FirmwareTotal);
    }
  }
}

TEST_F(Sync, NotEnoughFreeSpaceOnASmallVolume) {
  std::string why;
  // A 16 MiB tmpfs; without the right to mount one, the test is skipped.
  auto volume = movetest::Tmpfs::Mount(16 << 20, why);
  if (!volume) GTEST_SKIP() << why;
  startLibrary(catalog(20));
  int64_t need = 0;
  for (const auto& p : fetchable(catalogNow())) need += p.Firmware->Size;
  auto plays = static_cast<int64_t>(valid(catalogNow()).size());
  site->ClearLog();
  // The library moves onto the small volume only after the listing is read, so the sync's
  // free-space check sees this volume's figure.
  root = *volume / "library";
  lib.Root = root;

  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::DiskSpace);
  // Nothing is written after the check, so the volume's figure is still the one it saw.
  auto free = syncer::FreeSpace(root);
  ASSERT_TRUE(free);
  // The message follows the rule: firmware bytes plus 409'600 per valid play, in whole MiB, plus
  // 200; free space rounds down too. The 200 MiB margin alone already exceeds the volume.
  EXPECT_EQ(s.Error, fmt::format("need about {} MB, {} MB free", (need + plays * 409'600) / 1'048'576 + 200,
                                 *free / 1'048'576));
  EXPECT_FALSE(lib.HasIndex());
  // vovud exists but is empty, no index was written, and no picture, firmware or avatar was asked
  // for.
  EXPECT_TRUE(fs::is_empty(root + "/vovud")) << "no play was touched";
  EXPECT_EQ(count(Kind::Picture) + count(Kind::Firmware) + count(Kind::Avatar), 0);
  EXPECT_TRUE(m->Update().CheckedAt.IsZero());
}

TEST_F(Sync, TheFreeSpaceCheckOnlyWhenSomethingIsToBeDownloaded) {
  std::atomic<uint64_t> free{0};
  syncer::Options o;
  // The injected probe also checks that the sync asks about the library root itself.
  o.FreeSpace = [&](const std::string& folder) -> std::optional<uint64_t> {
    EXPECT_EQ(folder, root);
    return free.load();
  };
  startLibrary(catalog(10), o);
  auto listing = catalogNow();
  int64_t need = 0;
  for (const auto& p : fetchable(listing)) need += p.Firmware->Size;

  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::DiskSpace);
  EXPECT_EQ(s.Error, fmt::format("need about {} MB, 0 MB free", (need + 10 * 409'600) / 1'048'576 + 200));

  // Exactly the required bytes: the firmware sum, 409'600 for each of the ten plays, and the
  // 209,715,200-byte (200 MiB) margin.
  free = (need + 10 * 409'600 + 209'715'200);  // exactly enough
  EXPECT_EQ(sync().Phase, syncer::Phase::Done);

  // Nothing to download: no check even on a full disk, and the first index is complete.
  free = 0;
  std::vector<bool> complete;
  m->OnIndex([&] { complete.push_back(lib.LoadIndex()->Complete); });
  EXPECT_EQ(sync().Phase, syncer::Phase::Done);
  // With nothing to download, the sync skips the check, passes with 0 bytes free, and writes a
  // complete index both times.
  EXPECT_EQ(complete, (std::vector<bool>{true, true}));

  // Unknown free space: no check either.
  ASSERT_TRUE(fs::remove(lib.FirmwarePath(fetchable(listing)[0].Slug)));
  o.FreeSpace = [](const std::string&) -> std::optional<uint64_t> { return std::nullopt; };
  // A new manager is made because the probe is passed in at construction.
  m = std::make_unique<syncer::Manager>(m->Client, o);
  EXPECT_EQ(sync().Phase, syncer::Phase::Done);
}

// A listing served whole by the test: plays whose firmware is listed with these sizes.
std::string sizedListing(const std::vector<std::pair<std::string, int64_t>>& plays) {
  // hasMore is false, so this is a single page; the total is the number of plays.
  std::string out = R"({"ok":true,"pagination":{"total":)" + std::to_string(plays.size()) + R"(,"hasMore":false},"vovud":[)";
  int64_t id = 0;
  for (const auto& [slug, size] : plays) {
    // A comma goes before each object except the first, detected by the previous object's closing
    // brace.
    if (out.back() == '}') out += ",";
    // ids count from 1. Every play has the same title, 5 downloads, the same 64-character digest,
    // and firmware at /fw/<slug>.bin.
    out += R"({"id":)" + std::to_string(++id) + R"(,"slug":")" + slug + R"(","title":{"zh":"零","en":"Zero"},)" +
           R"("downloads":5,"firmware":{"available":true,"size":)" + std::to_string(size) + R"(,"sha256":")" +
           std::string(64, 'c') + R"(","url":"/fw/)" + slug + R"(.bin"}})";
  }
  return out + "]}";
}

TEST_F(Sync, FirmwareListedWithASizeBeyondTheFlashAndAFailedDownload) {
  syncer::Options o;
  // 1 << 40 bytes free is far beyond anything needed, so the check never fails.
  o.FreeSpace = [](const std::string&) -> std::optional<uint64_t> { return 1ull << 40; };
  startLibrary(catalog(0), o);
  // No size: nothing the sync could check. A size beyond the 8 MiB limit: fails at once.
  serve(kFirstPage, sizedListing({{"zero", 0}, {"huge", 8 * 1024 * 1024 + 1}, {"fits", 4096}}));
  // Every firmware URL gets this body, so the one download that runs fails.
  serve("/fw/", "not an image");
  std::vector<bool> complete;
  m->OnIndex([&] { complete.push_back(lib.LoadIndex()->Complete); });

  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Done);
  // zero is not planned; huge and fits are, and both count as done and as failed.
  EXPECT_EQ(s.FirmwareTotal, 2);
  EXPECT_EQ(s.FirmwareDone, 2);
  EXPECT_EQ(s.Failed, 2);
  ASSERT_EQ(s.Failures.size(), 2u);
  std::map<std::string, std::string> failures;
  for (const auto& f : s.Failures) {
    EXPECT_EQ(f.Title, (library::Text{"零", "Zero"}));
    failures[f.Slug] = f.Error;
  }
  ASSERT_TRUE(failures.contains("fits"));
  EXPECT_FALSE(failures["fits"].empty());
  // huge fails with "file too large" without any request, while fits fails only after its body is
  // fetched.
  EXPECT_EQ(failures["huge"], "file too large");
  // Only the firmware that fits is asked for.
  EXPECT_EQ(requestsFor("/fw/zero.bin"), 0);
  EXPECT_EQ(requestsFor("/fw/huge.bin"), 0);
  EXPECT_GE(requestsFor("/fw/fits.bin"), 1);
  // With failed plays, neither index write is complete.
  EXPECT_EQ(complete, (std::vector<bool>{false, false}));
  auto idx = index();
  ASSERT_EQ(idx.Vezed.size(), 3u);
  for (const auto& p : idx.Vezed) {
    // Only a listed size above zero makes a play downloadable, even one beyond the limit; no play
    // is ready.
    EXPECT_EQ(p.Downloadable, p.Slug != "zero") << p.Slug;
    EXPECT_FALSE(p.Ready) << p.Slug;
  }
  // The update check is still recorded although plays failed.
  EXPECT_FALSE(m->Update().CheckedAt.IsZero());
}

TEST_F(Sync, AnEmptyListingKeepsWhatIsOnDisk) {
  std::atomic<uint64_t> free{1ull << 40};
  syncer::Options o;
  o.FreeSpace = [&](const std::string&) -> std::optional<uint64_t> { return free.load(); };
  startLibrary(catalog(3), o);
  ASSERT_EQ(sync().Phase, syncer::Phase::Done);
  free = 0;  // and no check
  auto gone = valid(catalogNow());
  // All three plays disappear from the listing, so all three are expected back as removed.
  for (const auto& p : gone) removedSlugs_.insert(p.Slug);

  site->ClearScript();
  serve(kFirstPage, R"({"ok":true,"pagination":{"total":0,"hasMore":false},"vovud":[]})");
  std::vector<bool> complete;
  m->OnIndex([&] { complete.push_back(lib.LoadIndex()->Complete); });
  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Done);
  EXPECT_EQ(s.FirmwareTotal, 0);
  EXPECT_EQ(s.Removed, 3);
  // There is nothing to download, so no free-space check happens at 0 bytes free, and both index
  // writes are complete.
  EXPECT_EQ(complete, (std::vector<bool>{true, true}));
  auto idx = index();
  expectIndexed(idx, {}, true);
  for (const auto& p : idx.Vezed) {
    EXPECT_TRUE(p.Ready) << "its firmware is still there";
    EXPECT_FALSE(p.Downloadable);
  }
  // With no play listed, every category counts zero.
  for (const auto& c : idx.Categories) EXPECT_EQ(c.Count, 0);
}

TEST_F(Sync, FaultsFailAPlayStepOrTheJob) {
  syncer::Options o;
  std::atomic<bool> spaceFails{false};
  o.FreeSpace = [&](const std::string&) -> std::optional<uint64_t> {
    if (spaceFails) throw std::runtime_error("statfs broke");
    return 1ull << 40;
  };
  startLibrary(catalog(5), o);
  // A fault in the catalog step of the play whose picture comes first: that play only.
  site->Script(Fault{.prefix = "/media/", .times = 1, .status = 503});
  waits.throwAtEachWait();  // the retry after the 503
  auto s = sync();
  // The fault stays within that play's catalog step: the job is done, every step is counted, and
  // no play failed.
  EXPECT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
  EXPECT_EQ(s.Done, s.Total);
  EXPECT_EQ(s.Failed, 0);

  // A fault in the job itself: the job fails with the code of the step it broke, and its stack
  // trace goes to the log.
  spaceFails = true;
  s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::DiskSpace);
  // The probe's exception ends the job as failed with the disk-space code and its message after
  // "internal error: "; Running is false afterwards.
  EXPECT_EQ(s.Error, "internal error: statfs broke");
  EXPECT_FALSE(m->Running());
}

TEST_F(Sync, StartRefusals) {
  startLibrary(catalog(60));
  // An empty target is refused with "target" before anything else and leaves the state idle.
  EXPECT_TRUE(m->Start("").error().Is(syncer::ErrNoTarget));
  EXPECT_EQ(m->Start("").error().Message(), "target");
  EXPECT_EQ(m->Snapshot().Phase, syncer::Phase::Idle) << "nothing changes";

  // The first listing page hangs, which keeps the job running.
  site->Script(Fault{.prefix = kFirstPage, .times = 1, .hangAfter = 0});
  ASSERT_TRUE(m->Start(root));
  ASSERT_TRUE(hangs());
  // The target is tested before busyness, so an empty one still reads "target" while a job runs.
  EXPECT_EQ(m->Start("").error().Message(), "target") << "tested first, also while a job runs";
  auto busy = m->Start(root);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(syncer::ErrBusy));
  EXPECT_EQ(busy.error().Message(), "busy");
  m->Cancel();
  EXPECT_EQ(finished().Phase, syncer::Phase::Cancelled);

  // A single fetch that the site holds.
  auto p = listed()[0];
  record(p);
  site->Script(Fault{.prefix = p.Firmware->URL, .times = 1, .hold = true});
  ASSERT_TRUE(m->FetchOne(root, p.Slug));
  ASSERT_TRUE(site->WaitHanging(1, 60s));
  EXPECT_EQ(m->Start(root).error().Message(), "busy");
  EXPECT_EQ(m->Snapshot().Phase, syncer::Phase::Cancelled);
  site->Release();
  // The released fetch ends before the teardown.
  EXPECT_TRUE(testsupport::WaitFor([&] { return !m->Fetch().Running; }));
}

TEST_F(Sync, FailuresBeforeAnyDownload) {
  startLibrary(catalog(5));

  // The library folder cannot be made.
  write(root + "/file", "x");
  // A regular file stands where a folder is needed, so making the library fails with Target and
  // the mkdir message before any request is made.
  lib.Root = root + "/file/library";
  ASSERT_TRUE(m->Start(lib.Root));
  auto s = finished();
  EXPECT_EQ(s.Phase, syncer::Phase::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::Target);
  EXPECT_EQ(s.Error, "mkdir " + root + "/file: Not a directory");
  EXPECT_EQ(site->Requests().size(), 0u);
  lib.Root = root;

  // The listing fails: "network" with the client's message; nothing else is asked.
  oldIndex();
  // A 404 on the first page fails the job with Network and the client's message; that one request
  // is all, and the old index stays.
  site->Script(Fault{.prefix = kFirstPage, .times = 1, .status = 404});
  s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::Network);
  EXPECT_EQ(s.Error, "HTTP 404: " + site->Origin() + kFirstPage);
  EXPECT_TRUE(indexUntouched());
  EXPECT_EQ(site->Requests().size(), 1u);
}

TEST_F(Sync, IndexWritesThatFail) {
  startLibrary(catalog(5));
  // A single fetch before the sync leaves a ready play.
  auto p = fetchable(listed()).at(0);
  // A play named earlier is recorded with a listed play's firmware, so a single fetch makes it
  // ready before the sync.
  record(offering("earlier", p.Firmware->URL, p.Firmware->Size, p.Firmware->SHA256));
  ASSERT_TRUE(m->FetchOne(root, "earlier"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !m->Fetch().Running; }));
  ASSERT_TRUE(m->Fetch().Done) << m->Fetch().Error;
  std::atomic<int> hooks{0};
  m->OnIndex([&] { hooks++; });

  // The first write: "index.json" is a folder with something in it.
  write(lib.IndexPath() + "/keep", "x");
  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::Target);
  EXPECT_NE(s.Error.find(lib.IndexPath()), std::string::npos) << s.Error;
  // The first write failed, so the hook never ran, no firmware phase began, the temp folder stays,
  // and no update check is recorded.
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(m->Ready().Slugs, (std::vector<std::string>{"earlier"})) << "the ready set is left alone";
  EXPECT_EQ(s.FirmwareTotal, 0) << "no firmware phase";
  EXPECT_TRUE(fs::exists(lib.TempDir()));
  EXPECT_TRUE(m->Update().CheckedAt.IsZero());
  // The folder is removed so that the next sync's first write succeeds.
  fs::remove_all(lib.IndexPath());

  // The final write, with a cancellation on top: still "failed", and ".tmp" kept.
  m->OnIndex([&] {
    // Only the first hook call acts: it turns the index path into a folder for the final write and
    // cancels the job.
    if (hooks++ > 0) return;
    fs::remove(lib.IndexPath());
    write(lib.IndexPath() + "/keep", "x");
    m->Cancel();
  });
  s = sync();
  // The failed final write outweighs the cancel: the job ends Failed with Target, and the hook ran
  // once because the final write never succeeded.
  EXPECT_EQ(s.Phase, syncer::Phase::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::Target);
  EXPECT_EQ(hooks, 1);
  EXPECT_TRUE(fs::exists(lib.TempDir()));
  EXPECT_TRUE(m->Update().CheckedAt.IsZero());
}

TEST_F(Sync, TopicsAndRecommendationsFallBackToTheOldIndex) {
  startLibrary(catalog(30));
  // With these two faults in place, every topic's ids and the recommendations come back empty on a
  // first sync.
  const Fault topicsFail{.prefix = kTopicQuery, .status = 404};
  const Fault bootstrapFails{.prefix = kBootstrap, .status = 404};

  // A first sync has nothing to fall back on: empty id lists, no recommendations.
  site->Script(topicsFail);
  site->Script(bootstrapFails);
  // With no earlier index, the topics are still defined but hold no ids, and there are no
  // recommendations.
  ASSERT_EQ(sync().Phase, syncer::Phase::Done);
  auto idx = index();
  ASSERT_FALSE(idx.Topics.empty());
  for (const auto& t : idx.Topics) EXPECT_TRUE(t.IDs.empty()) << t.Key;
  EXPECT_TRUE(idx.Recommendations.empty());

  site->ClearScript();
  ASSERT_EQ(sync().Phase, syncer::Phase::Done);
  auto good = index();
  expectTopics(good);

  site->Script(topicsFail);
  site->Script(bootstrapFails);
  // Failing again now keeps the topic ids and recommendations of the good index.
  ASSERT_EQ(sync().Phase, syncer::Phase::Done);
  auto fallback = index();
  EXPECT_EQ(fallback.Topics, good.Topics);
  EXPECT_EQ(fallback.Recommendations, good.Recommendations);
}

// An old index that another account put in the user's place (in a library folder it can write
// into) stands in for nothing: its topics and recommendations are not the user's.
TEST_F(Sync, AnOldIndexOfAnotherAccountIsNoFallback) {
  // Handing a file to another account needs root, so the test is skipped otherwise.
  if (!testsupport::CanHandFilesAway()) GTEST_SKIP() << "only root can make a file of another account here";
  startLibrary(catalog(30));
  ASSERT_EQ(sync().Phase, syncer::Phase::Done);
  ASSERT_FALSE(index().Recommendations.empty());
  ASSERT_TRUE(testsupport::HandToAnotherAccount(lib.IndexPath()));

  site->Script({.prefix = kTopicQuery, .status = 404});
  site->Script({.prefix = kBootstrap, .status = 404});
  ::testing::internal::CaptureStderr();
  auto s = sync();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
  auto idx = index();
  // The sync still ends done, but with no fallback the ids and recommendations stay empty.
  for (const auto& t : idx.Topics) EXPECT_TRUE(t.IDs.empty()) << t.Key;
  EXPECT_TRUE(idx.Recommendations.empty());
  EXPECT_NE(log.find("the library index is treated as absent: open " + lib.IndexPath() +
                     ": the file belongs to another account (uid 65534)"),
            std::string::npos)
      << log;
}

}  // namespace

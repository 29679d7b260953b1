// The sync against a hostile or broken community site: a listing without end, faults inside the
// job, many large pictures on a volume running low, redirects to local addresses and to the
// program's own listener, plays sharing a slug, a Retry-After of a year; and against links
// another account plants in a shared library folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "community/firmware_image.h"
#include "library/index.h"
#include "library/library.h"
#include "settings/atomic.h"
#include "syncer/assets.h"
#include "syncer/firmware_rules.h"
#include "syncer/index_build.h"
#include "syncer/site/connect_rule.h"
#include "syncer/site/errors.h"
#include "syncer/state.h"
#include "syncer/sync_plan.h"
#include "sync_rig.h"
#include "support/files.h"
#include "support/poll.h"

namespace {

using syncertest::kFirstPage;

using namespace std::chrono_literals;
using community::Fault;
using community::Kind;
using testsupport::WaitFor;
namespace fs = std::filesystem;

constexpr int64_t kMiB = 1 << 20;

class Hostile : public syncertest::SyncTest {
 protected:
  // The state document's "sync" member as the web page reads it.
  std::string document() { return nlohmann::ordered_json(m->Snapshot()).dump(); }
};

// One listed play of a listing served by the test.
nlohmann::ordered_json listedPlay(int64_t id, const std::string& slug) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["slug"] = slug;
  j["revisionId"] = id * 10;
  j["title"] = {{"zh", "玩法 " + slug}, {"en", "Play " + slug}};
  return j;
}

std::string listing(const std::vector<nlohmann::ordered_json>& plays) {
  nlohmann::ordered_json page;
  page["ok"] = true;
  page["pagination"] = {{"total", plays.size()}, {"hasMore", false}};
  page["vovud"] = plays;
  return page.dump();
}

// ---- a listing without end ----

TEST_F(Hostile, AListingWithoutEndStopsAtTheMostPlays) {
  startSize(10);
  struct Case {
    const char* name;
    Fault fault;
  } cases[] = {
      {"new plays on every page", {.prefix = "/api/vovud", .endless = true}},
      {"the same plays on every page",
       {.prefix = "/api/vovud",
        .body = R"({"ok":true,"pagination":{"total":1000000000000,"hasMore":true},"vovud":[{"id":1},{"id":2}]})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site->ClearScript();
    site->ClearLog();
    site->Script(c.fault);
    // Ends a listing that would never end by itself.
    util::Context bounded = ctx.WithCancel();
    int pages = 0;
    auto listing = client->listAll(bounded, {}, [&](int64_t, int64_t) {
      if (++pages > 1000) bounded.Cancel();
    });
    bounded.Cancel();
    ASSERT_FALSE(listing.has_value());
    EXPECT_TRUE(listing.error().Is(syncer::ErrTooManyPlays)) << listing.error().Message();
    EXPECT_EQ(listing.error().Message(), "the community site listed more than 10000 plays");
    // 10,000 plays at 50 a page, and the one that goes beyond them.
    EXPECT_EQ(site->Count(Kind::Listing), 201);
  }
}

// Plays padded out to the page limit fill memory long before there are too many of them: the
// listing's text is bounded too.
TEST_F(Hostile, AListingOfFatPlaysStopsAtTheMostText) {
  community::SiteOptions o = small(200);
  o.catalog.titleBytes = 16384;  // at least 16 KiB of text a play, 800 KiB a page
  start(o);
  syncer::ClientOptions co;
  co.sleep = waits.sleeper();
  co.caFile = site->CAFile();
  co.maxListedBytes = size_t{1} << 20;
  const auto bounded = syncer::NewClient(site->Origin(), "0.4.1", co);
  auto listing = bounded.listAll(ctx, {});
  ASSERT_FALSE(listing.has_value());
  EXPECT_TRUE(listing.error().Is(syncer::ErrTooManyPlays)) << listing.error().Message();
  EXPECT_EQ(listing.error().Message(), "the community site listed more than 1 MiB of plays");
  // Paging ends with the page that passed the bound.
  EXPECT_LT(site->Count(Kind::Listing), 200 / 50);
  // The same listing within the program's own bound is whole.
  auto whole = client->listAll(ctx, {});
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  EXPECT_EQ(whole->Vezed.size(), 200u);
}

// What a listing at its most text makes the library write must read back: the index repeats
// the plays' texts with the library's own members. Measured one play at a time and added up, for
// the most plays a catalog is measured with and for the most a listing may hold.
TEST_F(Hostile, AnIndexOfAListingAtTheMostTextReadsBack) {
  for (size_t plays : {size_t{2000}, static_cast<size_t>(syncer::kMaxListedPlays)}) {
    SCOPED_TRACE(plays);
    nlohmann::ordered_json listed = listedPlay(1, "padded");
    const size_t room = syncer::kMaxListedBytes / plays;
    listed["description"] = {{"zh", ""}, {"en", std::string(room - listed.dump().size() - 40, 'x')}};
    auto play = syncer::decodeRemotePlay(listed.dump());
    ASSERT_TRUE(play.has_value()) << play.error().Message();
    ASSERT_LE(play->raw.size(), room);
    library::Index none;
    library::Index one{.Vezed = {syncer::normalize(*play, {}, std::string())}};
    const size_t base = library::EncodeIndex(none, settings::kJSONIndent).size();
    const size_t perPlay = library::EncodeIndex(one, settings::kJSONIndent).size() - base;
    EXPECT_LE(base + plays * perPlay, library::kMaxIndexFile);
  }
}

// ---- a listing bounded in every shape ----

// One element past a bound of what the program reads ends the sync as the listing's caps do: at
// the first answer, which is not asked for again, before anything is written.
TEST_F(Hostile, AListingPastABoundFailsTheSyncAsTheCapsDo) {
  startLibrary(small(3));
  nlohmann::ordered_json tagged = listedPlay(1, "tagged");
  tagged["tags"] = std::vector<std::string>(syncer::kMaxPlayTags + 1, "a");
  nlohmann::ordered_json tabbed = nlohmann::ordered_json::parse(listing({listedPlay(1, "tabbed")}));
  tabbed["discoveryTabs"] = nlohmann::ordered_json::array();
  for (size_t k = 0; k <= syncer::kMaxDiscoveryEntries; k++) {
    tabbed["discoveryTabs"].push_back({{"key", "entry:t" + std::to_string(k)}, {"enabled", true}, {"visible", true}});
  }
  struct Case {
    const char* name;
    std::string page;
    std::string error;
  } cases[] = {
      {"a play's tags", listing({tagged}), "the community site listed a play with more than 256 tags"},
      {"the topic tabs", tabbed.dump(), "the community site listed more than 64 discovery tabs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site->ClearScript();
    site->ClearLog();
    waits.clear();
    serve(kFirstPage, c.page);
    auto s = sync();
    EXPECT_EQ(s.Phase, syncer::Phase::Failed);
    EXPECT_EQ(s.ErrorCode, util::Code::Network);
    EXPECT_EQ(s.Error, c.error);
    EXPECT_EQ(site->Count(Kind::Listing), 1);
    EXPECT_TRUE(waits.taken().empty());
    EXPECT_FALSE(lib.HasIndex());
    EXPECT_TRUE(fs::is_empty(lib.PlaysDir()));
  }
}

// A topic keeps the ids of the plays the listing holds, each once, whether the site gives them
// now or the old index stands in for it.
TEST_F(Hostile, TopicsKeepOnlyTheIdsOfListedPlays) {
  startLibrary(small(3));  // ids 1000, 1001 and 1002
  const std::string topic = "/api/vovud?limit=50&offset=0&tag=must-play";
  std::vector<nlohmann::ordered_json> ids;
  for (int64_t id : {1002, 99999, 1000, 5, 1002}) ids.push_back({{"id", id}});
  serve(topic, listing(ids));
  ASSERT_EQ(sync().Phase, syncer::Phase::Done);
  auto now = lib.LoadIndex();
  ASSERT_TRUE(now.has_value()) << now.error().Message();
  auto mustPlay = [](const library::Index& i) {
    for (const auto& t : i.Topics) {
      if (t.Key == "must-play") return t.IDs;
    }
    ADD_FAILURE() << "no must-play topic";
    return std::vector<int64_t>{};
  };
  EXPECT_EQ(mustPlay(*now), (std::vector<int64_t>{1002, 1000}));

  library::Index old = *now;
  old.Topics = {{.Key = "must-play", .Tag = "must-play", .Name = {}, .IDs = {77777, 1001, 1001, 1002}}};
  ASSERT_TRUE(lib.SaveIndex(old));
  site->ClearScript();
  site->Script(Fault{.prefix = topic, .status = 404});
  ASSERT_EQ(sync().Phase, syncer::Phase::Done);
  auto fallback = lib.LoadIndex();
  ASSERT_TRUE(fallback.has_value()) << fallback.error().Message();
  EXPECT_EQ(mustPlay(*fallback), (std::vector<int64_t>{1001, 1002}));
}

// A sync never ends "done" with an index the library cannot read back: the write is refused, the
// sync fails as any index write that fails, and the index on disk stays as it was.
TEST_F(Hostile, AnIndexPastTheReadLimitFailsTheSyncAndTheOldOneStays) {
  startLibrary(small(3));
  ASSERT_EQ(sync().Phase, syncer::Phase::Done);
  const std::string before = read(lib.IndexPath());
  ASSERT_GT(before.size(), 1024u);
  m->MaxIndexBytes = 1024;
  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::Target);
  EXPECT_EQ(s.Error, "the library index would be larger than 1024 bytes, more than the program reads back");
  EXPECT_EQ(read(lib.IndexPath()), before);
  for (const auto& e : fs::directory_iterator(root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".index.json")) << e.path();
  }
  EXPECT_TRUE(lib.LoadIndex().has_value());
}

TEST_F(Hostile, ASyncOfAListingWithoutEndFailsAsANetworkError) {
  startLibrary(small(3));
  site->Script(Fault{.prefix = "/api/vovud?limit", .endless = true});
  ASSERT_TRUE(m->Start(root));
  if (!WaitFor([&] { return !m->Running() || count(Kind::Listing) > 1000; })) FAIL() << "no end";
  m->Cancel();  // a listing that pages on without end
  auto s = finished();
  EXPECT_EQ(s.Phase, syncer::Phase::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::Network);
  EXPECT_EQ(s.Error, "the community site listed more than 10000 plays");
  EXPECT_EQ(count(Kind::Listing), 201);
  EXPECT_FALSE(lib.HasIndex());
  EXPECT_TRUE(fs::is_empty(lib.PlaysDir()));
}

// ---- faults inside the job ----

TEST_F(Hostile, AFaultEndsTheSyncWithAPartsCodeAndItsTraceGoesToTheLog) {
  startLibrary(small(3));
  struct Case {
    const char* name;
    std::function<void()> arm;
    util::Code code;
    std::string error;
  } cases[] = {
      {"in the listing",
       [&] {
         // The wait before the listing's second attempt throws.
         site->Script(Fault{.prefix = kFirstPage, .times = 1, .status = 503});
         waits.throwAtEachWait();
       },
       util::Code::Network, "internal error: scripted fault"},
      {"in the first index write",
       [&] { m->OnIndex([] { throw std::bad_alloc(); }); },
       util::Code::Target, "internal error: std::bad_alloc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    ::testing::internal::CaptureStderr();
    auto s = sync();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.Phase, syncer::Phase::Failed);
    EXPECT_EQ(s.ErrorCode, c.code);
    EXPECT_EQ(s.Error, c.error);
    EXPECT_EQ(document().find("\\n"), std::string::npos) << document();
    // The log has the whole of it: the message and the frames of the throw after it.
    auto at = log.find(c.error + "\n");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GT(log.size(), at + c.error.size() + 1) << log;
  }
}

// ---- many large pictures ----

TEST_F(Hostile, APlayKeepsAtMostTenGalleryPictures) {
  syncer::Options o;
  o.FreeSpace = [](const std::string&) -> std::optional<uint64_t> { return 1ull << 40; };
  startLibrary(small(0), o);
  auto play = listedPlay(1, "many");
  play["image"] = "/media/plays/many/cover.png";
  play["thumbnail"] = "/media/plays/many/thumb.png";
  std::vector<std::string> images = {""};  // an empty entry counts for the names, not the pictures
  for (int i = 1; i <= 41; i++) images.push_back("/media/plays/many/" + std::to_string(i) + ".png");
  play["images"] = images;
  serve(kFirstPage, listing({play}));
  site->Script(Fault{.prefix = "/media/plays/many/", .fillerBody = 1000});

  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
  auto rec = syncer::readMeta(lib, "many");
  ASSERT_TRUE(rec);
  std::map<std::string, std::string> want = {{"cover.png", "/media/plays/many/cover.png"},
                                             {"thumb.png", "/media/plays/many/thumb.png"}};
  for (int i = 1; i <= 10; i++) want["gallery/" + std::to_string(i) + ".png"] = images[static_cast<size_t>(i)];
  EXPECT_EQ(rec->Local.Assets, want);
  EXPECT_EQ(count(Kind::Picture), 12);
  auto idx = lib.LoadIndex();
  ASSERT_TRUE(idx.has_value());
  ASSERT_EQ(idx->Vezed.size(), 1u);
  EXPECT_EQ(idx->Vezed[0].Gallery.size(), 10u);
  EXPECT_FALSE(fs::exists(lib.PlayDir("many") + "/gallery/11.png"));
}

TEST_F(Hostile, TheCatalogPhaseStopsWhenTheVolumeRunsLow) {
  // A volume of 230 MiB at the check before the phase, of which another program then takes
  // 170 MiB; the downloads fill the rest. Nothing is written to a real disk beyond them.
  syncer::Options o;
  std::atomic<syncer::Manager*> manager{nullptr};
  std::atomic<bool> checked{false};
  o.FreeSpace = [&](const std::string&) -> std::optional<uint64_t> {
    syncer::Manager* mm = manager.load();
    const int64_t used = mm ? mm->Snapshot().BytesDone : 0;
    const int64_t taken = checked.exchange(true) ? 170 * kMiB : 0;
    return static_cast<uint64_t>(230 * kMiB - taken - used);
  };
  startLibrary(small(0), o);
  manager = m.get();
  // 40 plays of a 1 MiB cover each, far over their allowance of 400 KiB, and one firmware of
  // 6 MiB to come: the volume must keep 6 MiB + 32 MiB.
  std::vector<nlohmann::ordered_json> plays;
  for (int i = 0; i < 40; i++) {
    auto p = listedPlay(i + 1, "big-" + std::to_string(i));
    p["image"] = "/media/plays/big/" + std::to_string(i) + ".png";
    plays.push_back(p);
  }
  plays[0]["firmware"] = {{"available", true}, {"size", 6 * kMiB}, {"sha256", std::string(64, 'a')},
                          {"url", "/fw/big.bin"}, {"format", "esp-merged-0x0"}};
  serve(kFirstPage, listing(plays));
  site->Script(Fault{.prefix = "/media/plays/big/", .fillerBody = kMiB});
  std::vector<bool> complete;
  m->OnIndex([&] { complete.push_back(lib.LoadIndex()->Complete); });

  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::DiskSpace);
  EXPECT_EQ(s.Error.rfind("need about 38 MB, ", 0), 0u) << s.Error;
  // The check passed before the phase (40 x 400 KiB + 6 MiB + 200 MiB fit); the pictures then
  // ran the volume under the floor and the plays after that were not touched.
  EXPECT_GE(count(Kind::Picture), 20);
  EXPECT_LT(count(Kind::Picture), 40);
  EXPECT_EQ(count(Kind::Firmware) + requestsFor("/fw/big.bin"), 0);
  // What the phase finished is in the index, which is not complete.
  EXPECT_EQ(complete, std::vector<bool>{false});
}

TEST_F(Hostile, PicturesNeedOnlyASmallReserveWhenNoFirmwareComes) {
  // A volume with 100 MiB free: no firmware to fetch, so no check before the phase, and the
  // pictures have room.
  syncer::Options o;
  std::atomic<uint64_t> free{100 * kMiB};
  o.FreeSpace = [&](const std::string&) -> std::optional<uint64_t> { return free.load(); };
  startLibrary(small(0), o);
  auto listWith = [&](const std::string& picture) {
    std::vector<nlohmann::ordered_json> plays;
    for (int i = 0; i < 3; i++) {
      auto p = listedPlay(i + 1, "pictured-" + std::to_string(i));
      p["image"] = "/media/plays/" + picture + std::to_string(i) + ".png";
      p["authorProfile"] = {{"name", "A"}, {"avatarUrl", "/media/avatars/" + picture + ".png"}};
      plays.push_back(p);
    }
    site->ClearScript();
    serve(kFirstPage, listing(plays));
    site->Script(Fault{.prefix = "/media/", .fillerBody = 1000});
  };
  listWith("first");

  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
  EXPECT_EQ(count(Kind::Picture), 3);
  for (int i = 0; i < 3; i++) {
    auto rec = syncer::readMeta(lib, "pictured-" + std::to_string(i));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Local.Assets.size(), 1u);
    EXPECT_EQ(rec->Local.Avatar, "avatars/first.png");
  }

  // Under the reserve the guard still holds, also without firmware.
  free = syncer::kPictureReserve - 1;
  listWith("second");
  site->ClearLog();
  s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::DiskSpace);
  EXPECT_EQ(s.Error, "need about 32 MB, 31 MB free");
  EXPECT_EQ(count(Kind::Picture) + count(Kind::Avatar), 0);
}

// ---- redirects ----

// An address as the socket layer gives it: an IPv4 or IPv6 literal and a port.
sockaddr_storage addressOf(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  if (::inet_pton(AF_INET, ip, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    ss.ss_family = AF_INET;
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
  } else {
    EXPECT_EQ(::inet_pton(AF_INET6, ip, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr), 1) << ip;
    ss.ss_family = AF_INET6;
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
  }
  return ss;
}

TEST(ConnectRule, LocalAddresses) {
  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},       {"127.255.0.9", true},   {"0.0.0.0", true},        {"10.1.2.3", true},
      {"172.16.0.1", true},      {"172.31.255.255", true}, {"172.32.0.1", false},   {"172.15.255.255", false},
      {"192.168.1.1", true},     {"192.169.1.1", false},   {"169.254.169.254", true}, {"8.8.8.8", false},
      {"100.64.0.1", false},     {"::1", true},            {"::", true},            {"fe80::1", true},
      {"fd12:3456::1", true},    {"fc00::1", true},        {"fec0::1", true},       {"::ffff:127.0.0.1", true},
      {"::ffff:192.168.0.1", true}, {"::ffff:8.8.8.8", false}, {"2001:db8::1", false}, {"2606:4700::1111", false},
  };
  for (const auto& c : cases) {
    sockaddr_storage ss = addressOf(c.address, 80);
    EXPECT_EQ(syncer::localAddress(reinterpret_cast<const sockaddr*>(&ss)), c.local) << c.address;
    EXPECT_EQ(syncer::localHost(ss.ss_family == AF_INET6 ? std::string("[") + c.address + "]" : c.address), c.local)
        << c.address;
  }
  for (const char* host : {"localhost", "LocalHost", "app.localhost", "localhost."}) EXPECT_TRUE(syncer::localHost(host));
  for (const char* host : {"community.example", "localhost.example", "127.0.0.1.example"}) {
    EXPECT_FALSE(syncer::localHost(host)) << host;
  }
}

// Where each hop may connect: by the address, or through a proxy (whose address is all the
// socket layer sees) by the host the hop's URL names.
TEST(ConnectRule, HopsAndTheOwnListener) {
  struct Case {
    const char* origin;
    bool proxied;
    const char* url;
    long redirects;
    const char* ip;
    uint16_t port;
    const char* refused;  // a part of the reason; nullptr: allowed
  } cases[] = {
      {"https://community.example", false, "https://community.example/x", 0, "127.0.0.1", 443, nullptr},
      {"https://community.example", false, "https://cdn.example/x", 1, "8.8.8.8", 443, nullptr},
      {"https://community.example", false, "https://cdn.example/x", 2, "10.0.0.5", 443, "10.0.0.5:443: a local address"},
      {"https://community.example", false, "https://COMMUNITY.example:443/y", 1, "127.0.0.1", 443, nullptr},
      {"https://community.example", false, "http://community.example/y", 1, "127.0.0.1", 80, "a local address"},
      {"https://community.example", false, "https://community.example/x", 0, "127.0.0.1", 8080, "own listener"},
      {"https://community.example", false, "https://cdn.example/x", 1, "::ffff:127.0.0.1", 8080, "own listener"},
      {"https://community.example", false, "https://cdn.example:8080/x", 1, "8.8.8.8", 8080, nullptr},
      {"http://127.0.0.1:9000", false, "http://10.0.0.5/x", 1, "10.0.0.5", 80, nullptr},
      {"http://localhost:9000", false, "http://[fd00::5]/x", 1, "fd00::5", 80, nullptr},
      {"http://127.0.0.1:9000", false, "http://127.0.0.1:8080/", 1, "127.0.0.1", 8080, "own listener"},
      {"https://community.example", true, "https://cdn.example/x", 1, "127.0.0.1", 3128, nullptr},
      {"https://community.example", true, "https://community.example/x", 0, "127.0.0.1", 3128, nullptr},
      {"https://community.example", true, "http://127.0.0.1:5000/x", 1, "127.0.0.1", 3128, "127.0.0.1: a local address"},
      {"https://community.example", true, "http://localhost:8080/", 0, "10.0.0.1", 3128, "localhost:8080: the program's own"},
      {"http://127.0.0.1:9000", true, "http://192.168.1.1/x", 1, "127.0.0.1", 3128, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + (c.proxied ? " by proxy " : " ") + c.url);
    syncer::connectRule rule(c.origin, c.proxied);
    rule.avoidPort(8080);
    sockaddr_storage ss = addressOf(c.ip, c.port);
    auto why = rule.refuse(c.url, c.redirects, reinterpret_cast<const sockaddr*>(&ss));
    if (!c.refused) {
      EXPECT_FALSE(why.has_value()) << *why;
    } else {
      ASSERT_TRUE(why.has_value());
      EXPECT_NE(why->find(c.refused), std::string::npos) << *why;
    }
  }
}

class Redirects : public syncertest::SiteTest {
 protected:
  void SetUp() override {
    start();
    if (HasFatalFailure()) return;
    auto t = community::Site::Start({});
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    target = std::move(*t);
  }
  // The clients' kept connections go before the sites, which would wait for them.
  void TearDown() override {
    client.reset();
    target.reset();
  }
  // A client of the site under a name of its own, as a site on the internet would be.
  std::unique_ptr<syncer::Client> named() {
    syncer::ClientOptions co;
    co.sleep = waits.sleeper();
    co.timeout = 5s;  // a connection made where none should be must not hold the test long
    co.resolve = {"community.test:" + std::to_string(site->Port()) + ":127.0.0.1"};
    return std::make_unique<syncer::Client>(
        syncer::NewClient("http://community.test:" + std::to_string(site->Port()), "0.4.1", co));
  }
  util::Status open(const syncer::Client& c, const std::string& ref, int64_t* bytes = nullptr) {
    return c.open(ctx, ref, [bytes](std::string_view chunk) {
      if (bytes) *bytes += static_cast<int64_t>(chunk.size());
      return util::Status{};
    });
  }

  std::unique_ptr<community::Site> target;  // stands for a service on the user's machine
};

TEST_F(Redirects, ToALocalAddressAreRefusedBeforeConnecting) {
  auto c = named();
  const std::string port = std::to_string(target->Port());
  const std::string avatar = target->catalog().AuthorAt(0).avatarPath;
  for (std::string to : {"http://127.0.0.1:" + port + avatar, "http://localhost:" + port + avatar,
                         "http://[::1]:" + port + avatar, "http://0.0.0.0:" + port + avatar,
                         std::string("http://10.1.2.3:9/x.png"), std::string("http://169.254.169.254/latest/meta-data/"),
                         std::string("http://192.168.0.1/"), "http://[fe80::1]:" + port + "/"}) {
    SCOPED_TRACE(to);
    site->ClearScript();
    site->ClearLog();
    site->Script(Fault{.prefix = "/moved", .location = to});
    auto st = open(*c, "/moved");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(syncer::ErrRefusedConnection)) << st.error().Message();
    EXPECT_NE(st.error().Message().find("a local address"), std::string::npos) << st.error().Message();
    // Not retried: the answer is the same whether anything listens there or not.
    EXPECT_FALSE(syncer::retryable(st.error(), true));
    EXPECT_EQ(site->Count(Kind::Other), 1);
  }
  EXPECT_TRUE(target->Requests().empty());

  // Back to the origin under its name: followed.
  site->ClearScript();
  site->Script(Fault{.prefix = "/moved", .location = "http://community.test:" + std::to_string(site->Port()) + avatar});
  int64_t bytes = 0;
  auto st = open(*c, "/moved", &bytes);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_GT(bytes, 0);
}

TEST_F(Redirects, FromALocalOriginToAnotherLocalPortButNeverToTheOwnListener) {
  const std::string avatar = target->catalog().AuthorAt(0).avatarPath;
  const std::string there = "http://127.0.0.1:" + std::to_string(target->Port()) + avatar;
  site->Script(Fault{.prefix = "/moved", .location = there});
  int64_t bytes = 0;
  auto st = open(*client, "/moved", &bytes);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_GT(bytes, 0);
  EXPECT_EQ(target->Requests().size(), 1u);

  // The port of the program's own listener: never, whatever name or address leads there. (A
  // client of its own: the first one keeps its connection there.)
  target->ClearLog();
  syncer::ClientOptions co;
  co.sleep = waits.sleeper();
  auto local = std::make_unique<syncer::Client>(syncer::NewClient(site->Origin(), "0.4.1", co));
  local->AvoidPort(static_cast<uint16_t>(target->Port()));
  for (std::string to : {there, "http://localhost:" + std::to_string(target->Port()) + avatar,
                         "http://0.0.0.0:" + std::to_string(target->Port()) + avatar}) {
    SCOPED_TRACE(to);
    site->ClearScript();
    site->Script(Fault{.prefix = "/moved", .location = to});
    st = open(*local, "/moved");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(syncer::ErrRefusedConnection)) << st.error().Message();
    EXPECT_NE(st.error().Message().find("the program's own listener"), std::string::npos) << st.error().Message();
  }
  EXPECT_TRUE(target->Requests().empty());
}

// ---- plays sharing a slug ----

TEST_F(Hostile, PlaysSharingASlugKeepTheFirstListed) {
  syncer::Options o;
  o.FreeSpace = [](const std::string&) -> std::optional<uint64_t> { return 1ull << 40; };
  startLibrary(small(0), o);
  const int64_t size = 8192;
  auto firmware = [&](const std::string& url, uint64_t seed) {
    site->Script(Fault{.prefix = url, .imageBody = size, .imageSeed = seed});
    return nlohmann::ordered_json{{"available", true}, {"size", size},
                                  {"sha256", community::FirmwareImage(seed, size).sha256()}, {"url", url},
                                  {"format", "esp-merged-0x0"}};
  };
  auto a = listedPlay(1, "twin");
  a["firmware"] = firmware("/fw/a.bin", 1);
  a["image"] = "/media/plays/a.png";
  auto b = listedPlay(2, "twin");
  b["firmware"] = firmware("/fw/b.bin", 2);
  b["image"] = "/media/plays/b.png";
  b["downloads"] = 100;  // would be fetched first
  auto other = listedPlay(3, "other");
  serve(kFirstPage, listing({a, b, other}));
  site->Script(Fault{.prefix = "/media/plays/", .fillerBody = 100});

  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    ::testing::internal::CaptureStderr();
    auto s = sync();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
    EXPECT_NE(log.find("play 2 left out: its slug \"twin\" is play 1's"), std::string::npos) << log;
    auto idx = lib.LoadIndex();
    ASSERT_TRUE(idx.has_value());
    ASSERT_EQ(idx->Vezed.size(), 2u);
    EXPECT_EQ(idx->Vezed[0].ID, 1);
    EXPECT_EQ(idx->Vezed[1].Slug, "other");
    EXPECT_EQ(idx->Vezed[0].Firmware.SHA256, a["firmware"]["sha256"]);
    EXPECT_TRUE(idx->Vezed[0].Ready);
    auto rec = syncer::readMeta(lib, "twin");
    ASSERT_TRUE(rec);
    EXPECT_EQ(*rec->Remote, a.dump());
    EXPECT_EQ(rec->Local.Assets, (std::map<std::string, std::string>{{"cover.png", "/media/plays/a.png"}}));
    EXPECT_EQ(requestsFor("/fw/b.bin") + requestsFor("/media/plays/b.png"), 0);
    // Nor does the update check count the play left out as a change.
    m->CheckUpdates(ctx, &*idx);
    EXPECT_EQ(m->Update().Changes, 0);
    EXPECT_FALSE(m->Update().Available);
  }
}

// ---- a Retry-After of a year ----

TEST_F(Hostile, AHugeRetryAfterPausesTheFirmwareForAnHourAtMost) {
  for (const char* retryAfter : {"31536000", "100000000000"}) {  // a year, and 10^11 s
    SCOPED_TRACE(retryAfter);
    const syncer::Duration before = clock.total();
    startPaused(small(2));
    site->Script(Fault{.prefix = "/files/firmware/", .times = 1, .status = 429, .retryAfter = retryAfter});
    clock.hold();
    ASSERT_TRUE(m->Start(root));
    ASSERT_TRUE(clock.waitHeld(2));
    auto paused = m->Snapshot();
    EXPECT_EQ(paused.Phase, syncer::Phase::Firmware);
    EXPECT_EQ(paused.ThrottledUntil.Point() - clock.Now().Point(), 1h);
    clock.release();
    auto s = finished();
    EXPECT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
    EXPECT_EQ(s.Added, 2);
    // The workers waited the hour out, a second at a time.
    EXPECT_GE(clock.total() - before, 1h);
    EXPECT_LT(clock.total() - before, 1h + 5s);
    TearDown();
    SetUp();
  }
}

TEST_F(Hostile, APauseLeftByAnEarlierJobShowsInTheNextSync) {
  startPaused(small(3));
  const auto plays = listed();
  site->Script(Fault{.prefix = "/files/firmware/", .times = 1, .status = 429, .retryAfter = "300"});
  clock.hold();
  ASSERT_TRUE(m->Start(root));
  ASSERT_TRUE(clock.waitHeld(2));
  // Both workers wait, also the one that counted a play after the other met the limit.
  const util::Time until = m->Snapshot().ThrottledUntil;
  ASSERT_FALSE(until.IsZero());
  EXPECT_EQ(until.Point() - clock.Now().Point(), 300s);
  m->Cancel();
  EXPECT_EQ(finished().Phase, syncer::Phase::Cancelled);

  // With nothing to download, the pause keeps no sync waiting in its firmware phase.
  auto plain = listedPlay(1, "no-firmware");
  serve(kFirstPage, listing({plain}));
  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
  EXPECT_EQ(s.FirmwareTotal, 0);

  // The next sync with firmware to fetch waits out the same pause, and says so.
  site->ClearScript();
  ASSERT_TRUE(m->Start(root));
  ASSERT_TRUE(clock.waitHeld(2));
  auto waiting = m->Snapshot();
  EXPECT_EQ(waiting.Phase, syncer::Phase::Firmware);
  EXPECT_EQ(waiting.ThrottledUntil, until);
  EXPECT_EQ(waiting.Failed, 0);
  clock.release();
  s = finished();
  EXPECT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
  EXPECT_EQ(s.Failed, 0);
  EXPECT_TRUE(s.ThrottledUntil.IsZero());
  for (const auto& p : plays) expectStored(p);
}

// ---- links planted below the library ----

// Another account that can write to a shared library folder plants links where the sync writes,
// to folders of its choice.
class PlantedLinks : public Hostile {
 protected:
  void SetUp() override {
    Hostile::SetUp();
    outside = root + "-outside";
    fs::remove_all(outside);
    fs::create_directories(outside);
  }
  void TearDown() override {
    Hostile::TearDown();
    fs::remove_all(outside);
  }
  // A link at `at` below the library to the folder `to` below the victim's.
  void plant(const std::string& at, const std::string& to = {}) {
    const fs::path link = fs::path(root) / at;
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(to.empty() ? fs::path(outside) : fs::path(outside) / to, link);
  }
  // How the sync refuses a link at `at`.
  std::string refused(const std::string& at) {
    return "mkdir " + root + "/" + at + ": Too many levels of symbolic links";
  }

  std::string outside;
};

TEST_F(PlantedLinks, AtTheLibrarysOwnFoldersTheSyncFailsBeforeItWritesAnything) {
  startLibrary(small(2));
  write(outside + "/victim.png", "victim");
  const auto victim = testsupport::Tree(outside);
  for (const char* folder : {"vovud", "avatars", ".tmp"}) {
    SCOPED_TRACE(folder);
    plant(folder);
    auto s = sync();
    EXPECT_EQ(s.Phase, syncer::Phase::Failed);
    EXPECT_EQ(s.ErrorCode, util::Code::Target);
    EXPECT_EQ(s.Error, refused(folder));
    EXPECT_TRUE(site->Requests().empty());
    EXPECT_EQ(testsupport::Tree(outside), victim);
    fs::remove(root + "/" + folder);
  }

  // The library folder itself may be a link: the user chose it.
  const std::string linked = root + "-linked";
  fs::remove(linked);
  fs::create_directory_symlink(root, linked);
  ASSERT_TRUE(m->Start(linked));
  auto s = finished();
  EXPECT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
  EXPECT_EQ(lib.LoadIndex()->Vezed.size(), 2u);
  fs::remove(linked);
}

// Folders below the library that another account made: it could change what the sync puts
// there. Only root can hand a folder to another account here.
TEST_F(PlantedLinks, AnotherAccountsFoldersAreNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a folder of another account";
  constexpr uid_t kOther = 65534;
  auto foreign = [&](const std::string& at) {
    const std::string path = root + "/" + at;
    fs::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), kOther, kOther), 0);
  };
  auto belongs = [&](const std::string& at) {
    return "mkdir " + root + "/" + at + ": the folder belongs to another account (uid " + std::to_string(kOther) + ")";
  };
  startLibrary(small(3));
  // The library folder itself may belong to anyone.
  ASSERT_EQ(::chown(root.c_str(), kOther, kOther), 0);
  for (const char* folder : {"vovud", "avatars", ".tmp"}) {
    SCOPED_TRACE(folder);
    foreign(folder);
    auto s = sync();
    EXPECT_EQ(s.Phase, syncer::Phase::Failed);
    EXPECT_EQ(s.ErrorCode, util::Code::Target);
    EXPECT_EQ(s.Error, belongs(folder));
    EXPECT_TRUE(site->Requests().empty());
    EXPECT_TRUE(testsupport::Tree(root + "/" + folder).empty());
    fs::remove(root + "/" + folder);
  }

  const auto plays = listed();
  ASSERT_EQ(plays.size(), 3u);
  foreign("vovud/" + plays[0].Slug);
  foreign("vovud/" + plays[1].Slug + "/gallery");
  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
  EXPECT_EQ(s.Failed, 2);
  std::map<std::string, std::string> failures;
  for (const auto& f : s.Failures) failures[f.Slug] = f.Error;
  EXPECT_EQ(failures, (std::map<std::string, std::string>{
                          {plays[0].Slug, belongs("vovud/" + plays[0].Slug)},
                          {plays[1].Slug, belongs("vovud/" + plays[1].Slug + "/gallery")},
                      }));
  EXPECT_TRUE(testsupport::Tree(root + "/vovud/" + plays[0].Slug).empty());
  EXPECT_TRUE(testsupport::Tree(root + "/vovud/" + plays[1].Slug + "/gallery").empty());
  auto whole = syncer::readMeta(lib, plays[2].Slug);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Local.Assets, syncer::wantedAssets(plays[2]));
  expectStored(plays[2]);
}

// A play refused at its own folders fails, listed with its slug, title and error, and counted
// once: its firmware is not fetched into them. The others are whole.
TEST_F(PlantedLinks, AtAPlaysFolderOnlyThatPlayFailsAndTheSyncGoesOn) {
  auto site = small(4);
  site.catalog.noFirmwareEvery = 2;
  startLibrary(site);
  const auto plays = listed();
  ASSERT_EQ(plays.size(), 4u);
  std::vector<syncer::remotePlay> with, without;
  for (const auto& p : plays) (syncer::hasFirmware(p) ? with : without).push_back(p);
  ASSERT_EQ(with.size(), 2u);
  ASSERT_EQ(without.size(), 2u);
  // A play without firmware whose folder is linked, and one with firmware whose gallery is. The
  // victim's folder holds a metadata file that offers the first one's listing, as a copy of the
  // user's would, and a picture where the second's gallery goes.
  const syncer::remotePlay& linkedFolder = without[0];
  const syncer::remotePlay& linkedGallery = with[0];
  write(outside + "/meta.json", syncer::encodeMeta({linkedFolder.raw, {}}));
  std::string gallery;
  for (const auto& [name, url] : syncer::wantedAssets(linkedGallery)) {
    if (name.starts_with("gallery/")) gallery = name;
  }
  ASSERT_FALSE(gallery.empty());
  write(outside + "/" + gallery, "victim");
  write(outside + "/index.json", "victim");
  const auto victim = testsupport::Tree(outside);
  plant("vovud/" + linkedFolder.Slug);
  plant("vovud/" + linkedGallery.Slug + "/gallery", "gallery");
  fs::create_symlink(outside + "/index.json", lib.IndexPath());

  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
  EXPECT_EQ(testsupport::Tree(outside), victim);
  EXPECT_EQ(s.Failed, 2);
  std::map<std::string, std::string> failures;
  for (const auto& f : s.Failures) {
    failures[f.Slug] = f.Error;
    const auto& p = f.Slug == linkedFolder.Slug ? linkedFolder : linkedGallery;
    EXPECT_EQ(f.Title.Zh, p.Title.Zh);
    EXPECT_EQ(f.Title.En, p.Title.En);
  }
  EXPECT_EQ(failures, (std::map<std::string, std::string>{
                          {linkedFolder.Slug, refused("vovud/" + linkedFolder.Slug)},
                          {linkedGallery.Slug, refused("vovud/" + linkedGallery.Slug + "/gallery")},
                      }));
  // Only the other play's firmware was fetched; the failed one's was never asked for.
  EXPECT_EQ(s.FirmwareTotal, 1);
  EXPECT_EQ(requestsFor(linkedGallery.Firmware->URL), 0);
  EXPECT_FALSE(syncer::readMeta(lib, linkedFolder.Slug));
  auto rec = syncer::readMeta(lib, linkedGallery.Slug);
  EXPECT_FALSE(rec) << "its step stopped before its pictures and its record";
  // The others are whole, and the index replaced the link at its name; it is not complete.
  for (const auto* p : {&with[1], &without[1]}) {
    auto whole = syncer::readMeta(lib, p->Slug);
    ASSERT_TRUE(whole) << p->Slug;
    EXPECT_EQ(whole->Local.Assets, syncer::wantedAssets(*p));
  }
  expectStored(with[1]);
  EXPECT_FALSE(fs::is_symlink(lib.IndexPath()));
  auto index = lib.LoadIndex();
  ASSERT_TRUE(index);
  EXPECT_EQ(index->Vezed.size(), 4u);
  EXPECT_FALSE(index->Complete);

  // A firmware download into a linked play folder (the firmware phase's and the single fetch's)
  // fails at once: a folder refused is no network fault, so it is neither tried again nor
  // downloaded again.
  fs::remove_all(root + "/vovud/" + linkedGallery.Slug);
  plant("vovud/" + linkedGallery.Slug);
  waits.clear();
  auto st = parts->firmwareFetch.Run(ctx, lib, linkedGallery);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), refused("vovud/" + linkedGallery.Slug));
  EXPECT_EQ(requestsFor(linkedGallery.Firmware->URL), 1);
  EXPECT_TRUE(waits.taken().empty());
  EXPECT_EQ(testsupport::Tree(outside), victim);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace

// The simulated community site itself: a catalog that is the same for the same seed, listing
// pages that cover it, files that pass the system's checks, generations, scripted faults, the
// request log and TLS.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "community/firmware_image.h"
#include "community/site.h"
#include "device/flash/image.h"
#include "firmware/firmware.h"
#include "firmware/sha256.h"

namespace {

using namespace std::chrono_literals;
using community::Fault;
using community::Kind;

// Starts a site and returns it, or records a non-fatal failure carrying the start error's message
// and returns null, so each caller follows it with ASSERT_TRUE(site) to stop the test there.
std::unique_ptr<community::Site> startSite(community::SiteOptions o = {}) {
  auto s = community::Site::Start(std::move(o));
  if (!s) ADD_FAILURE() << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// Any transport error or non-200 status is recorded as a failure, quoting the status or the
// client's error text, and yields a JSON null; callers then stop on ASSERT_TRUE(j.is_object()).
nlohmann::json getJSON(httplib::Client& cli, const std::string& target) {
  auto res = cli.Get(target);
  if (!res || res->status != 200) {
    ADD_FAILURE() << target << ": " << (res ? std::to_string(res->status) : httplib::to_string(res.error()));
    return nullptr;
  }
  return nlohmann::json::parse(res->body);
}

// Catalogs built from identical options must render every play's text the same. Changing only the
// seed must change all 40 texts: differ has to reach exactly 40, not merely exceed zero.
TEST(Catalog, SameSeedSameCatalog) {
  community::CatalogOptions o;
  o.size = 40;
  community::Catalog a(o), b(o);
  o.seed = 2;
  community::Catalog c(o);
  community::CatalogState s;
  int differ = 0;
  for (int i = 0; i < 40; i++) {
    EXPECT_EQ(a.PlayAt(i, s).text, b.PlayAt(i, s).text);
    differ += a.PlayAt(i, s).text != c.PlayAt(i, s).text;
  }
  EXPECT_EQ(differ, 40);
}

// Every member that the client reads appears, in every form the listing allows.
TEST(Catalog, EveryMemberAndItsForms) {
  // A catalog of 200 plays is large enough for the rarer forms to occur. The loop gathers the
  // union of keys and counts each variant form, and the checks after it only require each form to
  // turn up somewhere.
  community::CatalogOptions o;
  o.size = 200;
  community::Catalog cat(o);
  community::CatalogState s;
  std::set<std::string> keys, profileKeys, firmwareKeys;
  int nullProfile = 0, nullUpdated = 0, nullTags = 0, noCategoryKey = 0, upperDigest = 0, noExtension = 0;
  std::set<std::string> avatars;
  std::regex slugRule("^[a-z0-9][a-z0-9._-]{0,127}$");
  for (int i = 0; i < o.size; i++) {
    auto p = cat.PlayAt(i, s);
    auto j = nlohmann::json::parse(p.text);
    // The rendered text and the structured json must describe the same document, so checks made
    // through p.json also hold for what clients receive.
    EXPECT_EQ(j, nlohmann::json::parse(p.json.dump()));
    for (auto& [k, v] : j.items()) keys.insert(k);
    EXPECT_TRUE(std::regex_match(p.slug, slugRule)) << p.slug;
    if (j["authorProfile"].is_object()) {
      for (auto& [k, v] : j["authorProfile"].items()) profileKeys.insert(k);
      if (!j["authorProfile"]["avatarUrl"].get<std::string>().empty()) avatars.insert(j["authorProfile"]["avatarUrl"]);
    }
    nullProfile += j.contains("authorProfile") && j["authorProfile"].is_null();
    nullUpdated += j.contains("updatedAt") && j["updatedAt"].is_null();
    nullTags += j["tags"].is_null();
    // A categoryKey that is present but empty counts as the form without a category.
    noCategoryKey += j["categoryKey"] == "";
    if (j["firmware"].is_object()) {
      for (auto& [k, v] : j["firmware"].items()) firmwareKeys.insert(k);
      std::string d = j["firmware"]["sha256"];
      // Counts plays whose digest text in the listing differs from p.firmware.sha256. The length
      // check below requires 64 characters in either form.
      upperDigest += d != p.firmware.sha256;
      EXPECT_EQ(d.size(), 64u);
    }
    // A thumbnail counts as having no extension only if it has no dot and is not on the loopback
    // host, whose address contains dots.
    noExtension += p.thumbnail.find('.') == std::string::npos && p.thumbnail.find("127.0.0.1") == std::string::npos;
  }
  for (const char* k : {"id", "slug", "source", "revisionId", "title", "description", "instructions", "changelog",
                        "categoryKey", "category", "tags", "mustPlay", "multiDevice", "childFriendly", "isOfficial",
                        "author", "authorProfile", "image", "thumbnail", "images", "publishedAt", "updatedAt",
                        "downloads", "hearts", "favorites", "views", "commentCount", "downloadUrl", "firmware"}) {
    EXPECT_TRUE(keys.count(k)) << k;
  }
  // The author profile must carry exactly these four keys, with none extra.
  EXPECT_EQ(profileKeys, (std::set<std::string>{"name", "isOfficial", "avatarUrl", "followers"}));
  for (const char* k : {"available", "size", "sha256", "url", "format"}) EXPECT_TRUE(firmwareKeys.count(k)) << k;
  EXPECT_GT(nullProfile, 0);
  EXPECT_GT(nullUpdated, 0);
  EXPECT_GT(nullTags, 0);
  EXPECT_GT(noCategoryKey, 0);
  EXPECT_GT(upperDigest, 0);
  EXPECT_GT(noExtension, 0);
  // Distinct non-empty avatar URLs cannot outnumber o.authors.
  EXPECT_LE(avatars.size(), static_cast<size_t>(o.authors));  // shared among plays
}

// Each *Every option injects one oddity at that period. Exact counts are the size divided by the
// period, rounded down: 40/5 = 8 invalid slugs, 40/4 = 10 empty first images and 40/9 = 4 off-site
// pictures. The firmware oddities are only required to appear.
TEST(Catalog, OdditiesOnRequest) {
  community::CatalogOptions o;
  o.size = 40;
  o.invalidSlugEvery = 5;
  o.noFirmwareEvery = 3;
  o.otherFormatEvery = 7;
  o.emptyImageEvery = 4;
  o.offSitePictureEvery = 9;
  community::Catalog cat(o);
  std::regex slugRule("^[a-z0-9][a-z0-9._-]{0,127}$");
  int invalid = 0, absent = 0, null = 0, unavailable = 0, noURL = 0, otherFormat = 0, emptyImage = 0, offSite = 0;
  for (int i = 0; i < o.size; i++) {
    auto p = cat.PlayAt(i, {});
    auto j = nlohmann::json::parse(p.text);
    // The pattern alone allows "..", so a slug containing it is also counted as invalid.
    invalid += !std::regex_match(p.slug, slugRule) || p.slug.find("..") != std::string::npos;
    absent += !j.contains("firmware");
    null += j.contains("firmware") && j["firmware"].is_null();
    if (j["firmware"].is_object()) {
      unavailable += !j["firmware"]["available"].get<bool>();
      noURL += j["firmware"]["url"] == "";
      // value() with a default treats a missing format as not the other format, instead of
      // failing.
      otherFormat += j["firmware"].value("format", "") == "esp-app-0x10000";
    }
    emptyImage += j["images"][0] == "";
    offSite += j["image"].get<std::string>().starts_with("https://elsewhere.invalid/");
  }
  EXPECT_EQ(invalid, 8);
  EXPECT_GT(absent, 0);
  EXPECT_GT(null, 0);
  EXPECT_GT(unavailable, 0);
  EXPECT_GT(noURL, 0);
  EXPECT_GT(otherFormat, 0);
  EXPECT_EQ(emptyImage, 10);
  EXPECT_EQ(offSite, 4);
}

// Paging by 50 over 130 plays fetches offsets 0, 50 and 100, returning 50, 50 and 30 plays. The
// third page reports hasMore false and ends the loop, so there are exactly three listing requests.
// All 130 ids must arrive, each once.
TEST(Site, PagesCoverTheListing) {
  community::SiteOptions o;
  o.catalog.size = 130;
  auto site = startSite(o);
  ASSERT_TRUE(site);
  httplib::Client cli(site->Origin());
  std::vector<int64_t> ids;
  for (int offset = 0;; offset += 50) {
    auto j = getJSON(cli, "/api/vovud?limit=50&offset=" + std::to_string(offset));
    ASSERT_TRUE(j.is_object());
    EXPECT_TRUE(j["ok"].get<bool>());
    EXPECT_EQ(j["pagination"]["total"], 130);
    EXPECT_TRUE(j["categoryCounts"].is_object());
    EXPECT_FALSE(j["discoveryTags"].empty());
    EXPECT_FALSE(j["discoveryTabs"].empty());
    EXPECT_EQ(j["taxonomyVersion"], "2025.1");
    for (auto& p : j["vovud"]) ids.push_back(p["id"]);
    if (!j["pagination"]["hasMore"].get<bool>()) break;
  }
  EXPECT_EQ(ids.size(), 130u);
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), 130u);

  // Filtering by tag must return only plays marked mustPlay.
  auto topic = getJSON(cli, "/api/vovud?limit=50&offset=0&tag=must-play");
  ASSERT_TRUE(topic.is_object());
  EXPECT_GT(topic["vovud"].size(), 0u);
  for (auto& p : topic["vovud"]) EXPECT_TRUE(p["mustPlay"].get<bool>());

  // The bootstrap form with limit=1 returns one play plus six recommendations.
  auto boot = getJSON(cli, "/api/vovud?bootstrap=true&limit=1");
  ASSERT_TRUE(boot.is_object());
  EXPECT_EQ(boot["vovud"].size(), 1u);
  EXPECT_EQ(boot["bootstrap"]["recommendations"].size(), 6u);

  // Requests are tallied by the kind the site assigned them: the tag and bootstrap requests are
  // not counted as listings.
  EXPECT_EQ(site->Count(Kind::Listing), 3);
  EXPECT_EQ(site->Count(Kind::Topic), 1);
  EXPECT_EQ(site->Count(Kind::Bootstrap), 1);
}

// What a PNG, JPEG or WebP file must at least look like.
void checkPicture(const std::string& type, const std::string& b) {
  // After the signature, each PNG chunk is a big-endian length, a type, the data and a CRC over
  // type plus data (len + 4 bytes from at + 4). A chunk with length 13 therefore spans 25 bytes.
  // Each chunk must fit inside the body, so truncation stops the test.
  if (type == "image/png") {
    ASSERT_EQ(b.substr(0, 8), "\x89PNG\r\n\x1a\n");
    for (size_t at = 8; at < b.size();) {
      ASSERT_LE(at + 12, b.size());
      uint32_t len = (uint8_t(b[at]) << 24) | (uint8_t(b[at + 1]) << 16) | (uint8_t(b[at + 2]) << 8) | uint8_t(b[at + 3]);
      ASSERT_LE(at + 12 + len, b.size());
      uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.data() + at + 4), len + 4));
      uint32_t stored = (uint8_t(b[at + 8 + len]) << 24) | (uint8_t(b[at + 9 + len]) << 16) |
                        (uint8_t(b[at + 10 + len]) << 8) | uint8_t(b[at + 11 + len]);
      EXPECT_EQ(crc, stored);
      at += 12 + len;
    }
  } else if (type == "image/jpeg") {
    // Only the fixed first two and last two bytes are checked; requiring at least 4 bytes keeps
    // them from overlapping.
    ASSERT_GE(b.size(), 4u);
    EXPECT_EQ(b.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(b.substr(b.size() - 2), "\xFF\xD9");
  } else {
    ASSERT_EQ(type, "image/webp");
    ASSERT_GE(b.size(), 20u);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(b.substr(8, 8), "WEBPVP8L");
    // The RIFF size is little-endian and counts everything after its first 8 bytes, hence riff + 8
    // must equal the body size. The top byte is widened to uint32_t before shifting, because
    // shifting a promoted int with its high bit set by 24 would overflow.
    uint32_t riff = uint8_t(b[4]) | (uint8_t(b[5]) << 8) | (uint8_t(b[6]) << 16) | (uint32_t(uint8_t(b[7])) << 24);
    EXPECT_EQ(riff + 8, b.size());
    EXPECT_EQ(uint8_t(b[20]), 0x2F);
  }
}

// For every listed play, this fetches its pictures, its author's avatar when it has one, and its
// firmware. The firmware goes to a temporary file so firmware::Verify can check its size and
// digest. Its first 0x8000 bytes must also pass the device's bootloader check.
TEST(Site, PicturesAvatarsAndFirmwarePassTheChecks) {
  community::SiteOptions o;
  o.catalog.size = 12;
  o.catalog.firmwareSize = 80 * 1024;
  auto site = startSite(o);
  ASSERT_TRUE(site);
  httplib::Client cli(site->Origin());
  auto state = site->State();
  // The process id keeps parallel test processes from sharing one directory.
  std::string dir = std::filesystem::temp_directory_path() / ("community-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (int i : site->catalog().Listed(state)) {
    auto p = site->catalog().PlayAt(i, state, site->Origin());
    for (const auto& path : p.picturePaths) {
      auto res = cli.Get(path);
      ASSERT_TRUE(res && res->status == 200) << path;
      checkPicture(res->get_header_value("Content-Type"), res->body);
    }
    if (p.author >= 0) {
      auto res = cli.Get(site->catalog().AuthorAt(p.author).avatarPath);
      ASSERT_TRUE(res && res->status == 200);
      checkPicture(res->get_header_value("Content-Type"), res->body);
    }
    // Every listed play here must carry firmware.
    ASSERT_TRUE(p.firmware.present);
    auto res = cli.Get(p.firmware.url);
    ASSERT_TRUE(res && res->status == 200) << p.firmware.url;
    EXPECT_EQ(static_cast<int64_t>(res->body.size()), p.firmware.size);
    std::string file = dir + "/fw.bin";
    std::ofstream(file, std::ios::binary) << res->body;
    // The digest comes from the listing JSON rather than p.firmware.sha256, so it is the form
    // clients read that has to verify.
    auto st = firmware::Verify(file, p.firmware.size, p.json["firmware"]["sha256"]);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(res->body.data()), res->body.size());
    EXPECT_TRUE(device::checkBootloader(bytes.first(0x8000)).has_value());
  }
  std::filesystem::remove_all(dir);
  // The smallest image too.
  community::FirmwareImage tiny(7, community::FirmwareImage::MinSize);
  std::string b(tiny.size(), '\0');
  tiny.read(0, b.data(), b.size());
  std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(b.data()), b.size());
  EXPECT_TRUE(device::checkBootloader(bytes).has_value());
  EXPECT_EQ(firmware::Sha256Hex(bytes), tiny.sha256());
  // An unknown play's cover and an unknown firmware file both answer 404.
  EXPECT_EQ(cli.Get("/media/plays/999999/cover-v0.png")->status, 404);
  EXPECT_EQ(cli.Get("/files/firmware/1000/1.bin")->status, 404);
}

// The same Catalog is queried with the state from before and after one NextGeneration. Over 100
// plays, 10 get a new revision, 10 get new picture paths and 4 are unlisted. Two new plays
// (indices 100 and 101) lead the listing, giving 100 − 4 + 2 = 98 listed.
TEST(Site, GenerationsChangeTheCatalog) {
  community::SiteOptions o;
  o.catalog.size = 100;
  auto site = startSite(o);
  ASSERT_TRUE(site);
  httplib::Client cli(site->Origin());
  const auto& cat = site->catalog();
  auto before = site->State();
  auto oldListed = cat.Listed(before);
  site->NextGeneration();
  auto after = site->State();
  auto newListed = cat.Listed(after);
  int revised = 0, renamed = 0;
  for (int i = 0; i < 100; i++) {
    auto a = cat.PlayAt(i, before), b = cat.PlayAt(i, after);
    if (b.revision != a.revision) {
      revised++;
      // A revision changes the firmware digest and revisionId along with it.
      EXPECT_NE(b.firmware.sha256, a.firmware.sha256);
      EXPECT_NE(b.revisionId, a.revisionId);
    }
    if (b.picturePaths != a.picturePaths) {
      renamed++;
      // Only plays still listed are checked: the old picture path must be gone and the new one
      // served.
      if (std::find(newListed.begin(), newListed.end(), i) != newListed.end()) {
        EXPECT_EQ(cli.Get(a.picturePaths[0])->status, 404);
        EXPECT_EQ(cli.Get(b.picturePaths[0])->status, 200);
      }
    }
  }
  EXPECT_EQ(revised, 10);
  EXPECT_EQ(renamed, 10);
  std::set<int> now(newListed.begin(), newListed.end());
  int removed = 0;
  for (int i : oldListed) removed += !now.count(i);
  EXPECT_EQ(removed, 4);
  // Two new plays (one per 50) lead the listing, newest first.
  EXPECT_EQ(std::vector<int>(newListed.begin(), newListed.begin() + 2), (std::vector<int>{101, 100}));
  EXPECT_EQ(newListed.size(), 98u);
}

TEST(Site, ScriptedFaults) {
  community::SiteOptions o;
  o.catalog.size = 10;
  auto site = startSite(o);
  ASSERT_TRUE(site);
  httplib::Client cli(site->Origin());
  // Faults match by target prefix and apply for `times` requests. The bootstrap target starts
  // "/api/vovud?bootstrap", so it never matches this prefix and is answered normally.
  site->Script(Fault{.prefix = "/api/vovud?limit", .times = 2, .status = 429, .retryAfter = "Wed, 21 Oct 2037 07:28:00 GMT"});
  for (int k = 0; k < 2; k++) {
    auto res = cli.Get("/api/vovud?limit=50&offset=0");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 429);
    EXPECT_EQ(res->get_header_value("Retry-After"), "Wed, 21 Oct 2037 07:28:00 GMT");
  }
  EXPECT_EQ(cli.Get("/api/vovud?limit=50&offset=0")->status, 200);
  EXPECT_EQ(cli.Get("/api/vovud?bootstrap=true&limit=1")->status, 200);

  // The answer is cut after 20 bytes. The check accepts any outcome except a complete 200 carrying
  // valid JSON.
  site->Script(Fault{.prefix = "/api", .times = 1, .cutAfter = 20});
  auto cut = cli.Get("/api/vovud?limit=50&offset=0");
  EXPECT_FALSE(cut && cut->status == 200 && nlohmann::json::accept(cut->body));

  site->Script(Fault{.prefix = "/api", .times = 1, .status = 500, .body = "oops"});
  auto five = cli.Get("/api/vovud");
  ASSERT_TRUE(five);
  EXPECT_EQ(five->status, 500);
  EXPECT_EQ(five->body, "oops");

  // Bodies of a chosen size: filler, or a firmware image that passes the checks.
  site->Script(Fault{.prefix = "/big/filler", .fillerBody = 100001});
  site->Script(Fault{.prefix = "/big/image", .imageBody = 70000, .imageSeed = 3});
  auto filler = cli.Get("/big/filler");
  ASSERT_TRUE(filler && filler->status == 200);
  EXPECT_EQ(filler->body.size(), 100001u);
  auto image = cli.Get("/big/image");
  ASSERT_TRUE(image && image->status == 200);
  std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(image->body.data()), image->body.size());
  EXPECT_EQ(bytes.size(), 70000u);
  EXPECT_EQ(firmware::Sha256Hex(bytes), community::FirmwareImage(3, 70000).sha256());
  EXPECT_TRUE(device::checkBootloader(bytes.first(0x8000)).has_value());

  // The log holds 8 requests: two rate-limited listings, one listing, the bootstrap at index 3,
  // the cut, the 500, the filler and the image. Faulted requests are logged and classified too:
  // the bare "/api/vovud" brings listings to 5.
  auto log = site->Requests();
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/api/vovud?limit=50&offset=0");
  EXPECT_EQ(log[3].kind, Kind::Bootstrap);
  EXPECT_EQ(site->Count(Kind::Listing), 5);
}

// After 100 bytes the firmware download stalls. WaitHanging waits up to 60 s for it to be hanging,
// and Stop must end it well before the client's 120 s read timeout. The client therefore sees an
// error or a short body, and no request is left hanging.
TEST(Site, AHangEndsWhenTheSiteStops) {
  community::SiteOptions o;
  o.catalog.size = 10;
  auto site = startSite(o);
  ASSERT_TRUE(site);
  site->Script(Fault{.prefix = "/files", .hangAfter = 100});
  auto p = site->catalog().PlayAt(0, site->State());
  std::atomic<bool> failed{false};
  std::jthread client([&] {
    httplib::Client cli(site->Origin());
    cli.set_read_timeout(120s);
    auto res = cli.Get(p.firmware.url);
    failed = !res || res->body.size() != static_cast<size_t>(p.firmware.size);
  });
  ASSERT_TRUE(site->WaitHanging(1, 60s));
  site->Stop();
  // Joined before the check so `failed` holds the client's final result.
  client.join();
  EXPECT_TRUE(failed.load());
  EXPECT_EQ(site->Hanging(), 0);
}

// A held answer makes no progress until Release, then delivers the complete file with status 200.
TEST(Site, AHeldAnswerGoesOnWhenReleased) {
  community::SiteOptions o;
  o.catalog.size = 10;
  auto site = startSite(o);
  ASSERT_TRUE(site);
  site->Script(Fault{.prefix = "/files", .times = 1, .hold = true});
  auto p = site->catalog().PlayAt(0, site->State());
  std::atomic<bool> whole{false};
  std::jthread client([&] {
    httplib::Client cli(site->Origin());
    cli.set_read_timeout(120s);
    auto res = cli.Get(p.firmware.url);
    whole = res && res->status == 200 && res->body.size() == static_cast<size_t>(p.firmware.size);
  });
  ASSERT_TRUE(site->WaitHanging(1, 60s));
  EXPECT_FALSE(whole.load());
  site->Release();
  client.join();
  EXPECT_TRUE(whole.load());
  EXPECT_EQ(site->Hanging(), 0);
}

// The client verifies the server certificate against the CA file the site provides. Destroying the
// site must delete that file.
TEST(Site, ServesTLSWithTheTestAuthority) {
  community::SiteOptions o;
  o.catalog.size = 5;
  o.tls = true;
  auto site = startSite(o);
  ASSERT_TRUE(site);
  ASSERT_FALSE(site->CAFile().empty());
  httplib::SSLClient cli("127.0.0.1", site->Port());
  cli.set_ca_cert_path(site->CAFile().c_str());
  cli.enable_server_certificate_verification(true);
  auto res = cli.Get("/api/vovud?limit=50&offset=0");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  std::string ca = site->CAFile();
  site.reset();
  EXPECT_FALSE(std::filesystem::exists(ca));
}

// 32 clients each send 4 listing requests, 128 in all, each delayed 20 ms. Every one must succeed
// and be counted, so concurrent requests neither fail nor lose counter updates.
TEST(Site, ManyClientsAtOnce) {
  community::SiteOptions o;
  o.catalog.size = 50;
  o.latency = 20ms;
  auto site = startSite(o);
  ASSERT_TRUE(site);
  std::atomic<int> ok{0};
  {
    // Leaving this block destroys the vector, which joins every jthread before the checks below.
    std::vector<std::jthread> clients;
    for (int c = 0; c < 32; c++) {
      clients.emplace_back([&, c] {
        httplib::Client cli(site->Origin());
        for (int k = 0; k < 4; k++) {
          // (c * 4 + k) % 50 cycles the offsets through 0 to 49.
          auto res = cli.Get("/api/vovud?limit=5&offset=" + std::to_string((c * 4 + k) % 50));
          ok += res && res->status == 200;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 128);
  EXPECT_EQ(site->Count(Kind::Listing), 128);
}

}  // namespace

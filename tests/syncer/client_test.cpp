// The client against the simulated community site on loopback.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <set>
#include <thread>

#include "rig.h"
#include "syncer/site/client.h"
#include "util/program.h"

namespace {

using namespace std::chrono_literals;
using community::Fault;
using community::Kind;
using syncertest::secs;
using syncertest::SiteTest;

// Only https URLs on the client's own host with no explicit port are accepted. Relative and
// scheme-relative refs resolve against the origin, dot segments collapse, and the host's letter
// case stays as written. Even an explicit :443 is refused, as are other schemes, hosts and ports,
// each with an ErrOffSite error that quotes the ref.
TEST(Absolute, OnlyTheOrigin) {
  auto client = syncer::NewClient("https://h.example", "0.4.1");
  struct Case {
    const char* ref;
    const char* want;  // nullptr: refused as off-site
  } cases[] = {
      {"/api/vovud?limit=1", "https://h.example/api/vovud?limit=1"},
      {"https://h.example/media/x.png", "https://h.example/media/x.png"},
      {"//h.example/y", "https://h.example/y"},
      {"a/b", "https://h.example/a/b"},
      {"/x/../y", "https://h.example/y"},
      {"https://H.EXAMPLE/z", "https://H.EXAMPLE/z"},
      {"http://h.example/x", nullptr},
      {"https://other.example/x", nullptr},
      {"https://h.example:8443/x", nullptr},
      {"https://h.example:443/x", nullptr},
      {"//evil.example/x", nullptr},
      {"ftp://h.example/x", nullptr},
  };
  for (const auto& c : cases) {
    auto got = client.absolute(c.ref);
    if (c.want) {
      // The streamed message is built only when the assertion fails, so got.error() is read only
      // when got holds an error.
      ASSERT_TRUE(got.has_value()) << c.ref << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.ref;
    } else {
      // Likewise *got is evaluated only on failure, that is, only when got unexpectedly holds a
      // value.
      ASSERT_FALSE(got.has_value()) << c.ref << " gave " << *got;
      EXPECT_EQ(got.error().Message(), fmt::format("refusing off-site URL \"{}\"", c.ref));
      EXPECT_TRUE(got.error().Is(syncer::ErrOffSite));
    }
  }
  // A ref with a scheme but no slashes is refused as well; only the refusal is checked here, not
  // its message.
  EXPECT_FALSE(client.absolute("javascript:alert(1)").has_value());
}

// An empty origin falls back to util::DefaultOrigin, and the version string is placed into the
// fixed user agent.
TEST(NewClient, DefaultsAndUserAgent) {
  auto client = syncer::NewClient("", "0.4.1");
  EXPECT_EQ(client.Origin(), util::DefaultOrigin);
  EXPECT_EQ(client.UserAgent(), "OvelioVovud/0.4.1 (offline desktop)");
}

// Adds nothing to SiteTest, which supplies the site, client, ctx and waits and helpers such as
// start, startSize and targets used below.
class Client : public SiteTest {};

// With 120 plays and pages of 50, the pass requests offsets 0, 50 and 100, and the last page holds
// 20. Progress reports the running count with the total: 50, 100, then 120. First keeps the whole
// first page's response.
TEST_F(Client, ListsEveryPageInOnePass) {
  startSize(120);
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto listing = client->listAll(ctx, {}, [&](int64_t n, int64_t total) { progress.emplace_back(n, total); });
  ASSERT_TRUE(listing.has_value()) << listing.error().Message();
  EXPECT_EQ(listing->Vezed.size(), 120u);
  EXPECT_EQ(targets(), (std::vector<std::string>{"/api/vovud?limit=50&offset=0", "/api/vovud?limit=50&offset=50",
                                                 "/api/vovud?limit=50&offset=100"}));
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{50, 120}, {100, 120}, {120, 120}}));
  EXPECT_EQ(listing->First.Pagination.Total, 120);
  EXPECT_EQ(listing->First.Vezed.size(), 50u);
  EXPECT_EQ(listing->First.Taxonomy, "2025.1");
  EXPECT_FALSE(listing->First.DiscoveryTabs.empty());
  // Listing order, and every request carries the user agent.
  auto listed = site->catalog().Listed(site->State());
  for (size_t k = 0; k < listed.size(); k++) EXPECT_EQ(listing->Vezed[k].ID, site->catalog().IDOf(listed[k]));
  for (const auto& r : site->Requests()) EXPECT_EQ(r.userAgent, "OvelioVovud/0.4.1 (offline desktop)");
}

// Every listed play keeps its exact bytes of the page and decodes to what the site listed.
TEST_F(Client, ListedPlaysKeepTheirOwnText) {
  community::SiteOptions o;
  o.catalog.size = 60;
  o.catalog.noFirmwareEvery = 4;
  o.catalog.emptyImageEvery = 5;
  start(o);
  auto listing = client->listAll(ctx, {});
  ASSERT_TRUE(listing.has_value()) << listing.error().Message();
  auto state = site->State();
  auto listed = site->catalog().Listed(state);
  ASSERT_EQ(listing->Vezed.size(), listed.size());
  for (size_t k = 0; k < listed.size(); k++) {
    community::Play want = site->catalog().PlayAt(listed[k], state, site->Origin());
    const syncer::remotePlay& got = listing->Vezed[k];
    ASSERT_EQ(got.raw, want.text) << k;
    const auto& j = want.json;
    EXPECT_EQ(got.Slug, j["slug"]);
    EXPECT_EQ(got.RevisionID, j["revisionId"]);
    EXPECT_EQ(got.Title.Zh, j["title"]["zh"]);
    EXPECT_EQ(got.Image, j["image"]);
    EXPECT_EQ(got.Images, j["images"].get<std::vector<std::string>>());
    EXPECT_EQ(got.Downloads, j["downloads"]);
    EXPECT_EQ(got.Firmware.has_value(), j.contains("firmware") && !j["firmware"].is_null()) << k;
    if (got.Firmware) {
      EXPECT_EQ(got.Firmware->SHA256, j["firmware"]["sha256"]);
    }
    EXPECT_EQ(got.AuthorProfile.has_value(), j.contains("authorProfile") && !j["authorProfile"].is_null()) << k;
    EXPECT_EQ(got.UpdatedAt.has_value(), j.contains("updatedAt") && !j["updatedAt"].is_null()) << k;
  }
}

// The swap leaves the first pass with 119 distinct plays against a total of 120, so a second pass
// requests the same three offsets again. Plays already held are dropped and only the missed one is
// appended, which is why it comes last and the IDs stay unique.
TEST_F(Client, SecondPassAddsOnlyWhatTheFirstMissed) {
  startSize(120);
  auto before = site->catalog().Listed(site->State());
  // The order changes after the first page: position 60 moves into it, position 10 moves on
  // and is listed again.
  site->SwapAfterFirstPage(10, 60);
  auto listing = client->listAll(ctx, {});
  ASSERT_TRUE(listing.has_value()) << listing.error().Message();
  EXPECT_EQ(targets(), (std::vector<std::string>{"/api/vovud?limit=50&offset=0", "/api/vovud?limit=50&offset=50",
                                                 "/api/vovud?limit=50&offset=100", "/api/vovud?limit=50&offset=0",
                                                 "/api/vovud?limit=50&offset=50", "/api/vovud?limit=50&offset=100"}));
  ASSERT_EQ(listing->Vezed.size(), 120u);
  std::set<int64_t> ids;
  for (const auto& p : listing->Vezed) ids.insert(p.ID);
  EXPECT_EQ(ids.size(), 120u);
  EXPECT_EQ(listing->Vezed.back().ID, site->catalog().IDOf(before[60]));  // the missed play, found last
  EXPECT_EQ(listing->First.Pagination.Total, 120);
}

// Pages after the first shift by one because of the new play, so the first pass still collects the
// 120 plays it started with and reaches the total of 120. No second pass runs, the count stays at
// three listing requests, and the new play is not in this listing.
TEST_F(Client, APlayPublishedWhilePagingWaitsForTheNextListing) {
  startSize(120);
  site->PublishAfterFirstPage(1);  // every later page repeats one play; the total was 120
  auto listing = client->listAll(ctx, {});
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->Vezed.size(), 120u);
  EXPECT_EQ(site->Count(Kind::Listing), 3);
}

// The site reports 65 plays but holds 60, so each pass covers offsets 0 and 50 and still falls
// short. The client stops after the second pass, making four listing requests in all.
TEST_F(Client, NeverAThirdPass) {
  startSize(60);
  site->SetTotalExtra(5);
  auto listing = client->listAll(ctx, {});
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->Vezed.size(), 60u);
  EXPECT_EQ(site->Count(Kind::Listing), 4);
}

// The scripted empty page at offset 50 ends a pass even though it claims hasMore. The first page's
// total of 60 exceeds the 50 plays seen, so one more pass runs and ends the same way, and the 50
// plays come back without an error.
TEST_F(Client, AnEmptyPageEndsThePass) {
  startSize(60);
  site->Script(Fault{.prefix = "/api/vovud?limit=50&offset=50",
                     .body = R"({"ok":true,"pagination":{"total":50,"hasMore":true},"vovud":[]})"});
  auto listing = client->listAll(ctx, {});
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->Vezed.size(), 50u);
  // Each pass ends at the empty page; the total (60) asks for the second.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/api/vovud?limit=50&offset=0", "/api/vovud?limit=50&offset=50",
                                                 "/api/vovud?limit=50&offset=0", "/api/vovud?limit=50&offset=50"}));
}

// A site that says hasMore on every page, also past its total.
TEST_F(Client, APassEndsPastTheTotalWhateverHasMoreSays) {
  // Every page holds the same two plays, so the count seen never grows past two and only the
  // totals decide how far a pass goes.
  startSize(10);
  // %d is a placeholder that withTotal swaps for the case's total; only its first occurrence is
  // replaced, two characters wide.
  const std::string page = R"({"ok":true,"pagination":{"total":%d,"hasMore":true},"vovud":[{"id":1},{"id":2}]})";
  auto withTotal = [&](int total) {
    std::string body = page;
    return body.replace(body.find("%d"), 2, std::to_string(total));
  };
  struct Case {
    const char* name;
    int firstTotal;  // of the page at offset 0
    int laterTotal;  // of every other page
    std::vector<int> offsets;  // of one pass
  } cases[] = {
      {"the next offset passes the total", 120, 120, {0, 50, 100}},
      {"a total of a whole number of pages", 100, 100, {0, 50, 100}},
      {"no total", 0, 0, {0}},
      {"a negative total", -5, -5, {0}},
      // Later pages raise the total: the first page's allows 100/50 + 2 pages.
      {"a total that keeps growing", 100, 1'000'000, {0, 50, 100, 150}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty script and request log, so targets() holds only this case's
    // requests.
    site->ClearScript();
    site->ClearLog();
    // The offset=0 fault carries firstTotal and is scripted before the wider /api/vovud prefix,
    // which gives laterTotal to every other page.
    site->Script(Fault{.prefix = "/api/vovud?limit=50&offset=0", .body = withTotal(c.firstTotal)});
    site->Script(Fault{.prefix = "/api/vovud", .body = withTotal(c.laterTotal)});
    // Ends a listing that would never end by itself.
    util::Context bounded = ctx.WithCancel();
    int pages = 0;
    auto listing = client->listAll(bounded, {}, [&](int64_t, int64_t) {
      // More than 20 progress calls cancel the context; no case expects anywhere near that many
      // pages.
      if (++pages > 20) bounded.Cancel();
    });
    bounded.Cancel();
    ASSERT_TRUE(listing.has_value()) << listing.error().Message();
    EXPECT_EQ(listing->Vezed.size(), 2u);
    // Two plays seen of a larger total: a second pass, the same as the first.
    std::vector<std::string> want;
    // Worked example: a firstTotal of 120 gives two passes of offsets 0, 50 and 100, six requests.
    // Totals of 0 or -5 are not above the two plays seen, so one pass of offset 0 alone.
    for (int pass = 0; pass < (c.firstTotal > 2 ? 2 : 1); pass++) {
      for (int offset : c.offsets) want.push_back("/api/vovud?limit=50&offset=" + std::to_string(offset));
    }
    EXPECT_EQ(targets(), want);
  }
}

// An ok:false body fails with ErrAPIError after a single request and with no waits, so it is not
// handled as retryable.
TEST_F(Client, APIErrorIsNotRetried) {
  startSize(10);
  site->Script(Fault{.prefix = "/api/vovud", .body = R"({"ok": false})"});
  auto page = client->page(ctx, {}, 0);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().Message(), "community API returned an error");
  EXPECT_TRUE(page.error().Is(syncer::ErrAPIError));
  EXPECT_EQ(site->Count(Kind::Listing), 1);
  EXPECT_TRUE(waits.taken().empty());
}

// The caller's limit and offset are replaced by the page size and the given offset, while other
// keys such as tag stay in the target. q itself still holds limit 7 afterwards.
TEST_F(Client, PageKeepsTheCallersQuery) {
  startSize(120);
  syncer::Query q{{"tag", {"must-play"}}, {"limit", {"7"}}, {"offset", {"3"}}};
  auto page = client->page(ctx, q, 50);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(q.at("limit"), std::vector<std::string>{"7"});
  EXPECT_EQ(targets(), std::vector<std::string>{"/api/vovud?limit=50&offset=50&tag=must-play"});
}

// listIDs returns the matching plays' IDs in listing order. The expected request count is
// matches/50 + 1, so 37 matches cost one topic request and exactly 50 would cost two.
TEST_F(Client, TopicIDs) {
  startSize(120);
  auto ids = client->listIDs(ctx, {{"tag", {"entry:games"}}});
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  std::vector<int64_t> want;
  for (int i : site->catalog().Listed(site->State())) {
    if (site->catalog().Matches(i, "entry:games")) want.push_back(site->catalog().IDOf(i));
  }
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(*ids, want);
  EXPECT_EQ(site->Count(Kind::Topic), static_cast<int64_t>(want.size() / 50 + 1));
}

// One bootstrap request with limit=1 yields six recommended IDs for this catalog of 40.
TEST_F(Client, Recommendations) {
  startSize(40);
  auto ids = client->recommendations(ctx);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  EXPECT_EQ(ids->size(), 6u);
  EXPECT_EQ(targets(), std::vector<std::string>{"/api/vovud?bootstrap=true&limit=1"});

  // Without "bootstrap" the list is empty, whatever "ok" says.
  site->Script(Fault{.prefix = "/api/vovud?bootstrap", .body = R"({"ok":false,"vovud":[]})"});
  ids = client->recommendations(ctx);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  EXPECT_TRUE(ids->empty());
}

// Each case scripts one fault and records the listing requests and the waits taken. A 404 is final
// at once, while 500 and 503 get at most three requests with 1.5 s and 6 s between them. For 429,
// a Retry-After of 30 replaces both waits; 5, a missing value or an unreadable value give 10 s
// then 20 s; a huge value is held at kLongestRetryAfter. A cut body is retried once, and an
// undecodable one fails without an HTTPError.
TEST_F(Client, RetriesAndTheirWaits) {
  startSize(10);
  struct Case {
    const char* name;
    Fault fault;
    int64_t requests;
    std::vector<syncer::Duration> waits;
    int status;  // of the error; 0: success
  } cases[] = {
      {"404 once", {.prefix = "/api", .status = 404}, 1, {}, 404},
      {"503 three times", {.prefix = "/api", .status = 503}, 3, {secs(1.5), secs(6)}, 503},
      {"500 twice, then the page", {.prefix = "/api", .times = 2, .status = 500}, 3, {secs(1.5), secs(6)}, 0},
      {"429 Retry-After 30", {.prefix = "/api", .status = 429, .retryAfter = "30"}, 3, {30s, 30s}, 429},
      {"429 Retry-After 5", {.prefix = "/api", .status = 429, .retryAfter = "5"}, 3, {10s, 20s}, 429},
      {"429 without Retry-After", {.prefix = "/api", .status = 429}, 3, {10s, 20s}, 429},
      {"429 unreadable Retry-After", {.prefix = "/api", .status = 429, .retryAfter = "later"}, 3, {10s, 20s}, 429},
      {"429 huge Retry-After", {.prefix = "/api", .status = 429, .retryAfter = "99999999999999999999"}, 3,
       {syncer::kLongestRetryAfter, syncer::kLongestRetryAfter}, 429},
      {"body cut short, then whole", {.prefix = "/api", .times = 1, .cutAfter = 40}, 2, {secs(1.5)}, 0},
      {"undecodable body", {.prefix = "/api", .body = "{not json"}, 3, {secs(1.5), secs(6)}, -1},
  };
  for (auto& c : cases) {
    site->ClearScript();
    site->ClearLog();
    // Clears the recorded waits so that each case's list starts empty.
    waits.clear();
    site->Script(c.fault);
    auto page = client->page(ctx, {}, 0);
    EXPECT_EQ(site->Count(Kind::Listing), c.requests) << c.name;
    EXPECT_EQ(waits.taken(), c.waits) << c.name;
    if (c.status == 0) {
      EXPECT_TRUE(page.has_value()) << c.name << ": " << page.error().Message();
      continue;
    }
    ASSERT_FALSE(page.has_value()) << c.name;
    // As yields nullptr when the error is not an HTTPError, which is how the undecodable case,
    // marked by status -1, is told apart.
    const syncer::HTTPError* h = page.error().As<syncer::HTTPError>();
    if (c.status < 0) {
      EXPECT_EQ(h, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(h, nullptr) << c.name << ": " << page.error().Message();
    EXPECT_EQ(h->Status, c.status);
    // The error carries the absolute URL, origin plus target, and its message is built from the
    // status and that URL.
    EXPECT_EQ(h->URL, site->Origin() + "/api/vovud?limit=50&offset=0");
    EXPECT_EQ(page.error().Message(), fmt::format("HTTP {}: {}", c.status, h->URL));
  }
}

// The date is floored to whole seconds because the header carries no fractions, so the wait cannot
// exceed 120 s. The lower bound of 100 s leaves room for a slow run between writing the date and
// reading it.
TEST_F(Client, RetryAfterAsAnHTTPDate) {
  startSize(10);
  // Two minutes ahead in IMF-fixdate form.
  auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 120s;
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // With times = 1 the second request gets the real page, so exactly one wait is taken.
  site->Script(Fault{.prefix = "/api", .times = 1, .status = 429, .retryAfter = date});
  auto page = client->page(ctx, {}, 0);
  ASSERT_TRUE(page.has_value());
  auto taken = waits.taken();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_GT(taken[0], 100s);
  EXPECT_LE(taken[0], 120s);
}

// With the flag false, retryLoop hands the 429 back after a single request, and IsRateLimited
// reads the 45-second Retry-After from that error.
TEST_F(Client, RateLimitWithTheFlagClearReachesTheCaller) {
  startSize(10);
  site->Script(Fault{.prefix = "/files", .status = 429, .retryAfter = "45"});
  auto st = syncer::retryLoop(
      ctx, false, [&] { return client->open(ctx, "/files/firmware/1000/100001.bin", [](std::string_view) {
                          return util::Status{};
                        }); },
      client->sleeper());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(syncer::IsRateLimited(st.error()).value(), 45s);
  EXPECT_EQ(site->Count(Kind::Firmware), 1);
}

// open hands the body to the sink chunk by chunk. The byte count and SHA-256 over all chunks must
// match the listed firmware's size and digest.
TEST_F(Client, OpenDeliversOnlyA200Body) {
  startSize(10);
  auto p = site->catalog().PlayAt(0, site->State());
  ASSERT_TRUE(p.firmware.present);
  // The custom deleter frees the OpenSSL digest context when md goes out of scope.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  int64_t bytes = 0;
  auto st = client->open(ctx, p.firmware.url, [&](std::string_view chunk) {
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    bytes += static_cast<int64_t>(chunk.size());
    return util::Status{};
  });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // A SHA-256 digest is 32 bytes, written out as 64 lowercase hex digits for the comparison.
  unsigned char digest[32];
  EVP_DigestFinal_ex(md.get(), digest, nullptr);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(bytes, p.firmware.size);
  EXPECT_EQ(hex, p.firmware.sha256);

  // A 404 with a body: the sink sees nothing.
  bool called = false;
  st = client->open(ctx, "/no/such/file", [&](std::string_view) {
    called = true;
    return util::Status{};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(called);
  ASSERT_NE(st.error().As<syncer::HTTPError>(), nullptr);
  EXPECT_EQ(st.error().As<syncer::HTTPError>()->Status, 404);

  // A 204 is no 200 either.
  site->Script(Fault{.prefix = "/empty", .status = 204, .body = ""});
  st = client->open(ctx, "/empty", [&](std::string_view) { return util::Status{}; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().As<syncer::HTTPError>()->Status, 204);
}

constexpr util::Sentinel errDiskFull{"disk full"};

// The sink fails on its first chunk, so open stops there and returns that same error. The error
// still matches errDiskFull and keeps its wrapping text.
TEST_F(Client, ASinksErrorComesBackUnchanged) {
  startSize(10);
  auto p = site->catalog().PlayAt(0, site->State());
  int calls = 0;
  auto st = client->open(ctx, p.firmware.url, [&](std::string_view) -> util::Status {
    calls++;
    return util::Fail(util::Wrapf(errDiskFull, "write /tmp/x"));
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(st.error().Is(errDiskFull));
  EXPECT_EQ(st.error().Message(), "write /tmp/x: disk full");
}

// open follows a redirect to the firmware file and delivers every byte of it.
TEST_F(Client, Redirects) {
  startSize(10);
  auto p = site->catalog().PlayAt(0, site->State());
  site->Script(Fault{.prefix = "/moved", .location = p.firmware.url});
  int64_t bytes = 0;
  auto st = client->open(ctx, "/moved", [&](std::string_view chunk) {
    bytes += static_cast<int64_t>(chunk.size());
    return util::Status{};
  });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(bytes, p.firmware.size);

  // An endless chain stops after 10 redirects.
  site->Script(Fault{.prefix = "/loop", .location = "/loop"});
  site->ClearLog();
  st = client->open(ctx, "/loop", [](std::string_view) { return util::Status{}; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().As<syncer::HTTPError>(), nullptr);
  // The first request plus ten redirects make 11 requests, and the failure that ends the chain is
  // not an HTTPError.
  EXPECT_EQ(site->Requests().size(), 11u);
}

TEST_F(Client, OffSiteIsRefusedBeforeAnyConnection) {
  startSize(10);
  for (std::string ref : {std::string("https://elsewhere.invalid/x.png"), "http://127.0.0.2:" + std::to_string(site->Port()) + "/x",
                          "https://127.0.0.1:" + std::to_string(site->Port()) + "/x"}) {
    auto st = client->open(ctx, ref, [](std::string_view) { return util::Status{}; });
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(syncer::ErrOffSite)) << st.error().Message();
  }
  EXPECT_TRUE(site->Requests().empty());
  auto st = client->open(ctx, site->Origin() + "/media/avatars/Maker1.jpg", [](std::string_view) { return util::Status{}; });
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

TEST_F(Client, JSONOfAtMost64MiB) {
  startSize(10);
  // Exactly 64 MiB decodes; one byte more is a decoding failure, retried like one.
  site->Script(Fault{.prefix = "/api", .times = 1, .hugeBody = int64_t{64} << 20});
  EXPECT_TRUE(client->page(ctx, {}, 0).has_value());
  EXPECT_TRUE(waits.taken().empty());

  // 64 << 20 is 67,108,864 bytes. This body fails to decode and uses up the single scripted time,
  // so the retry after 1.5 s gets the real page with its total of 10.
  site->Script(Fault{.prefix = "/api", .times = 1, .hugeBody = (int64_t{64} << 20) + 1});
  auto page = client->page(ctx, {}, 0);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Pagination.Total, 10);
  EXPECT_EQ(waits.taken(), std::vector<syncer::Duration>{secs(1.5)});

  site->Script(Fault{.prefix = "/api/vovud?bootstrap", .hugeBody = (int64_t{64} << 20) + 1});
  waits.cancelAt(1);  // the failure itself, without transferring it three times
  // Here every request meets the oversized body, and the cancel at the first wait ends the call
  // with an error.
  auto ids = client->recommendations(ctx.WithCancel());
  ASSERT_FALSE(ids.has_value());
}

TEST_F(Client, NothingAfterTheFirstValueIsAwaited) {
  startSize(10);
  // The page's JSON ends, then the body hangs: the answer is complete without its rest.
  std::string body = R"({"ok":true,"pagination":{"total":0,"hasMore":false},"vovud":[]})";
  // hangAfter sits ten bytes past the JSON, inside the trailing spaces, so reading to the end of
  // the body would block. The page still returns, which shows the client stops after the first
  // JSON value.
  site->Script(Fault{.prefix = "/api", .body = body + std::string(1000, ' '), .hangAfter = static_cast<int64_t>(body.size()) + 10});
  auto page = client->page(ctx, {}, 0);
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_TRUE(page->OK);
}

// The site hangs after 1000 bytes, and the worker thread is blocked in open when the cancel comes.
// The result must be ErrCanceled, with no more than those 1000 bytes delivered.
TEST_F(Client, CancelStopsATransferAtOnce) {
  startSize(10);
  auto p = site->catalog().PlayAt(0, site->State());
  site->Script(Fault{.prefix = "/files", .hangAfter = 1000});
  auto cancel = ctx.WithCancel();
  std::atomic<int64_t> got{0};
  // The optional stays empty unless the thread's call to open returned and assigned it.
  std::optional<util::Status> result;
  std::jthread t([&] {
    result = client->open(cancel, p.firmware.url, [&](std::string_view chunk) {
      got += static_cast<int64_t>(chunk.size());
      return util::Status{};
    });
  });
  // Waits up to 60 s until the site holds one hanging answer, so the cancel lands mid-transfer.
  ASSERT_TRUE(site->WaitHanging(1, 60s));
  cancel.Cancel();
  t.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().Is(util::ErrCanceled)) << result->error().Message();
  EXPECT_LE(got.load(), 1000);
  // The site sees the client go and ends its hanging answer.
  for (int i = 0; i < 3000 && site->Hanging() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(site->Hanging(), 0);
}

// A 200 ms deadline on the context ends the hung transfer with ErrDeadlineExceeded.
TEST_F(Client, ADeadlineEndsATransfer) {
  startSize(10);
  auto p = site->catalog().PlayAt(0, site->State());
  site->Script(Fault{.prefix = "/files", .hangAfter = 1000});
  auto st = client->open(ctx.WithTimeout(200ms), p.firmware.url, [](std::string_view) { return util::Status{}; });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(util::ErrDeadlineExceeded)) << st.error().Message();
}

// A client built with a 300 ms timeout fails on a hung body by itself. Its error is neither a
// cancel nor an HTTPError, and its message mentions timing out.
TEST_F(Client, TimeLimitPerExchange) {
  startSize(10);
  syncer::ClientOptions o;
  // Its waits go to the fixture's recorder, the same as the fixture's own client.
  o.sleep = waits.sleeper();
  o.timeout = 300ms;
  auto quick = syncer::NewClient(site->Origin(), "0.4.1", o);
  site->Script(Fault{.prefix = "/files", .hangAfter = 10});
  auto p = site->catalog().PlayAt(0, site->State());
  auto st = quick.open(ctx, p.firmware.url, [](std::string_view) { return util::Status{}; });
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().Is(util::ErrCanceled));
  EXPECT_EQ(st.error().As<syncer::HTTPError>(), nullptr);
  EXPECT_NE(st.error().Message().find("timed out"), std::string::npos) << st.error().Message();
}

// Two of the twelve workers list all 100 plays at two requests each, hence four listing requests.
// The other ten share the picture URLs.
TEST_F(Client, ConcurrentUse) {
  community::SiteOptions o;
  o.catalog.size = 100;
  o.latency = 2ms;
  start(o);
  auto state = site->State();
  std::vector<std::string> urls;
  for (int i : site->catalog().Listed(state)) {
    auto p = site->catalog().PlayAt(i, state, "", false);
    for (const auto& path : p.picturePaths) urls.push_back(path);
  }
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::atomic<int64_t> bytes{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 12; w++) {
      workers.emplace_back([&, w] {
        if (w < 2) {
          auto listing = client->listAll(ctx, {});
          if (!listing || listing->Vezed.size() != 100) failures++;
          return;
        }
        // next++ atomically hands each URL index to one worker, so every picture is requested
        // once, as the Picture count checks.
        for (size_t k = next++; k < urls.size(); k = next++) {
          auto st = client->open(ctx, urls[k], [&](std::string_view c) {
            bytes += static_cast<int64_t>(c.size());
            return util::Status{};
          });
          if (!st) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(site->Count(Kind::Picture), static_cast<int64_t>(urls.size()));
  EXPECT_EQ(site->Count(Kind::Listing), 4);
  EXPECT_GT(bytes.load(), 0);
}

// Same fixture as Client, run against a TLS site.
class ClientTLS : public SiteTest {};

// The fixture's client lists all 60 plays over TLS. A client without the test authority fails
// before any listing request is logged, and its error is not an HTTPError.
TEST_F(ClientTLS, TrustsTheGivenAuthority) {
  community::SiteOptions o;
  o.catalog.size = 60;
  o.tls = true;
  start(o);
  ASSERT_EQ(site->Origin().rfind("https://", 0), 0u);
  auto listing = client->listAll(ctx, {});
  ASSERT_TRUE(listing.has_value()) << listing.error().Message();
  EXPECT_EQ(listing->Vezed.size(), 60u);

  // The system's store does not know the test authority.
  syncer::ClientOptions plain;
  plain.sleep = waits.sleeper();
  auto untrusting = syncer::NewClient(site->Origin(), "0.4.1", plain);
  site->ClearLog();
  auto page = untrusting.page(ctx, {}, 0);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().As<syncer::HTTPError>(), nullptr);
  EXPECT_EQ(site->Count(Kind::Listing), 0);
}

}  // namespace

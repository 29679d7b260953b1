// A single play's firmware fetch: the order of its checks and their texts, a current firmware,
// the refusals while other work runs, and the outcomes of a fetch on its own thread.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/fs.h"
#include "community/firmware_image.h"
#include "firmware_rig.h"
#include "held_jobs.h"
#include "refuse_threads.h"
#include "util/guard.h"
#include "util/json.h"
#include "support/poll.h"

namespace {

using namespace std::chrono_literals;
using community::Fault;
using community::Kind;
using syncertest::FirmwareTest;
namespace fs = std::filesystem;

class FetchOne : public FirmwareTest {
 protected:
  // Runs a single fetch to its end.
  syncer::FetchState fetch(const std::string& slug) {
    // FetchOne returns as soon as the fetch is accepted and the work goes on afterwards, so the
    // helper polls Fetch() until Running clears and returns that final state.
    auto st = m->FetchOne(root, slug);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(testsupport::WaitFor([&] { return !m->Fetch().Running; }));
    return m->Fetch();
  }
  // States are compared through their ordered JSON dump, so a mismatch prints every field in a
  // fixed order.
  static std::string doc(const syncer::FetchState& f) { return util::Dump(nlohmann::ordered_json(f)); }
};

TEST_F(FetchOne, ChecksInOrderWithTheirTexts) {
  auto p = startRecorded(1)[0];
  // Each slug breaks a different rule: uppercase, a double dot, empty, a step up, a leading dash,
  // and a valid slug with a trailing newline. All of them get the same text.
  for (const std::string& slug : std::vector<std::string>{"Upper", "a..b", "", "../x", "-x", p.Slug + "\n"}) {
    auto st = m->FetchOne(root, slug);
    ASSERT_FALSE(st) << slug;
    EXPECT_EQ(st.error().Message(), "invalid play") << slug;
  }
  // An empty root is rejected with the same text as a bad slug.
  EXPECT_EQ(m->FetchOne("", p.Slug).error().Message(), "invalid play");
  // A well-formed slug with no record gets its own, separate text.
  EXPECT_EQ(m->FetchOne(root, "nothing-here").error().Message(), "play not found");

  // A "remote" part that does not decode: its own error.
  write(lib.MetaPath("broken"), R"({"remote": {"id": "seven"}, "local": {}})");
  // The id is a string, so the remote part fails to decode. The error must be neither "not found"
  // nor "no firmware", so a decoding failure is not hidden behind either.
  auto st = m->FetchOne(root, "broken");
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(syncer::ErrNoFirmware));
  EXPECT_NE(st.error().Message(), "play not found");

  // Nothing to fetch: a record without a listing, and each way a listing offers none.
  ASSERT_TRUE(parts->meta.Update(lib, "bare", std::nullopt, [](syncer::localState&) {}));
  // Writes a listing whose firmware field is fw. A discarded JSON value leaves the key out, which
  // is how "absent" is built.
  auto firmwareOf = [&](const std::string& slug, nlohmann::ordered_json fw) {
    nlohmann::ordered_json j;
    j["slug"] = slug;
    if (!fw.is_discarded()) j["firmware"] = std::move(fw);
    ASSERT_TRUE(parts->meta.Update(lib, slug, j.dump(), [](syncer::localState&) {}));
  };
  // A well-formed 64-character digest, so in each listing only the one named field makes it
  // unusable.
  const std::string digest(64, 'a');
  firmwareOf("absent", nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded));
  firmwareOf("null", nullptr);
  firmwareOf("unavailable", {{"available", false}, {"size", 1}, {"sha256", digest}, {"url", "/f"}});
  firmwareOf("no-url", {{"available", true}, {"size", 1}, {"sha256", digest}, {"url", ""}});
  // The format differs from the merged one that offering() lists, and such a firmware counts as
  // not available.
  firmwareOf("app-only", {{"available", true}, {"size", 1}, {"sha256", digest}, {"url", "/f"}, {"format", "esp-app-0x10000"}});
  firmwareOf("no-digest", {{"available", true}, {"size", 1}, {"sha256", ""}, {"url", "/f"}});
  // All seven are refused with ErrNoFirmware and the same text.
  for (const char* slug : {"bare", "absent", "null", "unavailable", "no-url", "app-only", "no-digest"}) {
    auto got = m->FetchOne(root, slug);
    ASSERT_FALSE(got) << slug;
    EXPECT_TRUE(got.error().Is(syncer::ErrNoFirmware)) << slug;
    EXPECT_EQ(got.error().Message(), "firmware not available") << slug;
  }
  // The one request is the listing page fetched by startRecorded, so none of these refusals
  // reached the site.
  EXPECT_TRUE(site->Requests().size() == 1);  // the listing page only
  // A refused call leaves the fetch state at its default.
  EXPECT_EQ(doc(m->Fetch()), doc(syncer::FetchState{}));
}

TEST_F(FetchOne, CurrentIsDoneAtOnceWhileAJobRuns) {
  auto p = startRecorded(1)[0];
  // The first fetch stores the firmware, so from here on the play is current.
  ASSERT_TRUE(fetch(p.Slug).Done);
  // The ready list is cleared so the checks below see only what this call adds.
  m->ResetReady();
  const std::string elsewhere = root + "-elsewhere";
  // Each held job runs on a separate root and is released when its optional leaves scope at the
  // end of the iteration.
  for (const char* job : {"sync", "move"}) {
    std::optional<syncertest::HeldSync> sync;
    std::optional<syncertest::HeldMove> move;
    if (job == std::string("sync")) {
      sync.emplace(*m, *site, elsewhere);
    } else {
      move.emplace(*m, elsewhere);
    }
    site->ClearLog();
    // The version is read first, so the check below proves exactly one bump per call.
    auto version = m->Ready().Version;
    ASSERT_TRUE(m->FetchOne(root, p.Slug)) << job;
    // Even while the sync or move is held, a current play is done within the call: Done without
    // Running, and no request reaches the site.
    EXPECT_EQ(doc(m->Fetch()), doc(syncer::FetchState{.Slug = p.Slug, .Done = true})) << job;
    EXPECT_EQ(m->Ready().Slugs, std::vector<std::string>{p.Slug}) << job;
    EXPECT_EQ(m->Ready().Version, version + 1) << job;
    EXPECT_TRUE(site->Requests().empty()) << job;
  }
  fs::remove_all(elsewhere);
}

TEST_F(FetchOne, BusyWhileOtherWorkRuns) {
  auto plays = startRecorded(2);
  const auto& p = plays[0];
  // Every refusal caused by other work carries the text "busy".
  auto busy = [&](const std::string& what) {
    auto st = m->FetchOne(root, p.Slug);
    ASSERT_FALSE(st) << what;
    EXPECT_EQ(st.error().Message(), "busy") << what;
  };
  const std::string elsewhere = root + "-elsewhere";
  {
    syncertest::HeldSync sync(*m, *site, elsewhere);  // in its listing phase
    busy("sync");
  }
  {
    syncertest::HeldMove move(*m, elsewhere);
    busy("move");
  }
  fs::remove_all(elsewhere);

  // Another single fetch, held by the site.
  site->ClearLog();
  // The site holds the first request for this URL, once, until Release().
  site->Script(Fault{.prefix = plays[1].Firmware->URL, .times = 1, .hold = true});
  ASSERT_TRUE(m->FetchOne(root, plays[1].Slug));
  // Waiting for one hanging request makes sure the fetch is really in flight before the refusal is
  // checked.
  ASSERT_TRUE(site->WaitHanging(1, 60s));
  const syncer::FetchState other{.Slug = plays[1].Slug, .Running = true};
  busy("another fetch");
  // The refused call leaves the running fetch's state untouched.
  EXPECT_EQ(doc(m->Fetch()), doc(other));
  EXPECT_EQ(targetsOf(Kind::Firmware), std::vector<std::string>{plays[1].Firmware->URL});
  // The fetch is released and waited out, so the test ends with nothing running.
  site->Release();
  EXPECT_TRUE(testsupport::WaitFor([&] { return !m->Fetch().Running; }));
}

TEST_F(FetchOne, AloneStoresRecordsAndMarksReady) {
  // The second play is used, so the stored bytes are not just the first play's.
  auto p = startRecorded(2)[1];
  auto f = fetch(p.Slug);
  EXPECT_EQ(doc(f), doc(syncer::FetchState{.Slug = p.Slug, .Done = true}));
  expectStored(p);
  EXPECT_EQ(m->Ready().Slugs, std::vector<std::string>{p.Slug});
  // BytesDone counts only this play's firmware size.
  EXPECT_EQ(m->Snapshot().BytesDone, p.Firmware->Size);
  EXPECT_TRUE(leftovers().empty());
  // Now current: done at once.
  site->ClearLog();
  ASSERT_TRUE(m->FetchOne(root, p.Slug));
  EXPECT_TRUE(site->Requests().empty());
}

TEST_F(FetchOne, AloneRateLimited) {
  auto plays = startRecorded(2);

  // The site answers 429: the pause is set and shown.
  site->Script(Fault{.prefix = plays[0].Firmware->URL, .status = 429, .retryAfter = "120"});
  auto before = util::Time::Now();
  auto f = fetch(plays[0].Slug);
  EXPECT_EQ(f.ErrorCode, util::Code::RateLimited);
  EXPECT_EQ(f.Error, fmt::format("HTTP 429: {}{}", site->Origin(), plays[0].Firmware->URL));
  EXPECT_FALSE(f.Done);
  const util::Time until = f.ThrottledUntil;
  // The pause must reach roughly Retry-After past the moment just before the call.
  EXPECT_GE(until.Point() - before.Point(), 119s);
  EXPECT_EQ(requestsFor(plays[0].Firmware->URL), 1);
  // No retry waits were taken: a 429 sets the pause and is not retried.
  EXPECT_TRUE(waits.taken().empty());

  // While the pause runs: rate limited at once, without a request.
  site->ClearLog();
  // During the pause the second play gets RateLimited, the text "rate limited" and the same
  // ThrottledUntil, without any request.
  f = fetch(plays[1].Slug);
  EXPECT_EQ(doc(f), doc(syncer::FetchState{.Slug = plays[1].Slug,
                                           .ErrorCode = util::Code::RateLimited,
                                           .Error = "rate limited",
                                           .ThrottledUntil = until}));
  EXPECT_TRUE(site->Requests().empty());
}

TEST_F(FetchOne, AloneOtherFailuresAreNetwork) {
  auto plays = startRecorded(2);
  // A 404 maps to Network and makes one request.
  site->Script(Fault{.prefix = plays[0].Firmware->URL, .status = 404});
  auto f = fetch(plays[0].Slug);
  EXPECT_EQ(f.ErrorCode, util::Code::Network);
  EXPECT_EQ(f.Error, fmt::format("HTTP 404: {}{}", site->Origin(), plays[0].Firmware->URL));
  EXPECT_EQ(requestsFor(plays[0].Firmware->URL), 1);

  // A digest that does not match: retried, then reported; nothing stored.
  auto wrong = offering("wrong-digest", plays[1].Firmware->URL, plays[1].Firmware->Size, std::string(64, '0'));
  record(wrong);
  f = fetch("wrong-digest");
  EXPECT_EQ(f.ErrorCode, util::Code::Network);
  EXPECT_EQ(f.Error, "firmware SHA-256 mismatch");
  // Three requests, the first plus two retries, with waits of 1.5 s and then 6 s between them.
  EXPECT_EQ(requestsFor(plays[1].Firmware->URL), 3);
  EXPECT_EQ(waits.taken(), (std::vector<syncer::Duration>{syncertest::secs(1.5), syncertest::secs(6)}));
  // Mismatched bytes are not kept: no firmware file, no leftovers, no ready entry.
  EXPECT_FALSE(fs::exists(lib.FirmwarePath("wrong-digest")));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(m->Ready().Slugs.empty());
}

TEST_F(FetchOne, AloneAFaultIsOther) {
  auto p = startRecorded(1)[0];
  site->Script(Fault{.prefix = p.Firmware->URL, .status = 503});
  // The throw comes from the wait before the retry, not from the site. It is reported as Other
  // with an "internal error" prefix, and nothing is stored.
  waits.throwAtEachWait();  // the retry after the 503
  auto f = fetch(p.Slug);
  EXPECT_FALSE(f.Done);
  EXPECT_EQ(f.ErrorCode, util::Code::Other);
  EXPECT_EQ(f.Error, "internal error: scripted fault");  // the stack trace went to the log
  EXPECT_FALSE(fs::exists(lib.FirmwarePath(p.Slug)));
}

TEST_F(FetchOne, ARefusedThreadLeavesTheRecordAsItWas) {
  auto p = startRecorded(1)[0];
  // An earlier fetch that failed.
  record(offering("earlier", "/files/earlier.bin", 10, std::string(64, 'a')));
  site->Script(Fault{.prefix = "/files/earlier.bin", .status = 404});
  // This failed state must survive the refused call below.
  const syncer::FetchState before = fetch("earlier");
  ASSERT_EQ(before.ErrorCode, util::Code::Network);
  site->ClearLog();
  {
    // While the Refusal is in scope, starting a thread is refused, and FetchOne reports ErrFault.
    testthreads::Refusal refusal;
    auto st = m->FetchOne(root, p.Slug);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(util::ErrFault)) << st.error().Message();
  }
  // The earlier failed state is still shown, and no request was made.
  EXPECT_EQ(doc(m->Fetch()), doc(before));
  EXPECT_TRUE(site->Requests().empty());
  // Nothing is left busy.
  auto f = fetch(p.Slug);
  EXPECT_TRUE(f.Done) << f.Error;
}

TEST_F(FetchOne, AloneHasItsOwnDeadline) {
  // With a 300 ms limit and a site that hangs after 100 bytes, the fetch deadline ends the
  // download, and no file is kept.
  auto p = startRecorded(1, {.FetchLimit = 300ms})[0];
  site->Script(Fault{.prefix = p.Firmware->URL, .hangAfter = 100});
  auto f = fetch(p.Slug);
  EXPECT_EQ(f.ErrorCode, util::Code::Network);
  EXPECT_EQ(f.Error, "context deadline exceeded");
  EXPECT_FALSE(fs::exists(lib.FirmwarePath(p.Slug)));
}

TEST_F(FetchOne, FirmwareSizeLimit) {
  startLibrary();
  constexpr int64_t limit = syncer::kFirmwareLimit;
  // The image has exactly limit bytes from seed 7, and its listed digest is taken from the same
  // image, so it matches.
  site->Script(Fault{.prefix = "/files/big/exact.bin", .imageBody = limit, .imageSeed = 7});
  // The listing claims the limit, but the site sends limit + 1 filler bytes.
  site->Script(Fault{.prefix = "/files/big/over.bin", .fillerBody = limit + 1});
  record(offering("exact", "/files/big/exact.bin", limit, community::FirmwareImage(7, limit).sha256()));
  // The listing says it fits; the site sends more.
  record(offering("over", "/files/big/over.bin", limit, std::string(64, 'a')));
  // Listed beyond the limit: fails without a request.
  record(offering("listed-over", "/files/big/over.bin", limit + 1, std::string(64, 'a')));

  auto f = fetch("exact");
  // A firmware of exactly the limit is accepted, so the limit is inclusive.
  EXPECT_TRUE(f.Done) << f.Error;
  EXPECT_EQ(platform::RegularFileSize(lib.FirmwarePath("exact")), limit);

  f = fetch("over");
  EXPECT_EQ(f.ErrorCode, util::Code::Network);
  // The overflow fails after one request, and its waits stay empty, so size failures are not
  // retried.
  EXPECT_EQ(f.Error, "file too large");
  EXPECT_EQ(requestsFor("/files/big/over.bin"), 1);
  EXPECT_TRUE(waits.taken().empty());

  f = fetch("listed-over");
  EXPECT_EQ(f.ErrorCode, util::Code::Network);
  EXPECT_EQ(f.Error, "file too large");
  // "listed-over" shares the URL, and the count is still 1, so it was refused on its listed size
  // before any request.
  EXPECT_EQ(requestsFor("/files/big/over.bin"), 1);
  EXPECT_TRUE(waits.taken().empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FetchOne, ARunningFetchKeepsItsRecord) {
  auto plays = startRecorded(2);
  ASSERT_TRUE(fetch(plays[1].Slug).Done);  // current
  // plays[0]'s download hangs after 100 bytes and stays in flight.
  site->Script(Fault{.prefix = plays[0].Firmware->URL, .hangAfter = 100});

  // Many requests at once: one is taken.
  std::atomic<int> accepted = 0, refused = 0;
  {
    // The jthreads join when this block ends, so the counts are final right after it.
    std::vector<std::jthread> requests;
    for (int i = 0; i < 8; i++) {
      requests.emplace_back([&] {
        auto st = m->FetchOne(root, plays[0].Slug);
        (st ? accepted : refused)++;
        if (!st) {
          EXPECT_EQ(st.error().Message(), "busy");
        }
      });
    }
  }
  // Exactly one of the eight racing calls is accepted, and the other seven get "busy".
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused, 7);
  ASSERT_TRUE(site->WaitHanging(1, 60s));

  // A current play is done at once, and the running fetch's record stays.
  m->ResetReady();
  // The current play is done within the call and joins the ready list, but Fetch() still shows
  // plays[0] running.
  ASSERT_TRUE(m->FetchOne(root, plays[1].Slug));
  EXPECT_EQ(doc(m->Fetch()), doc(syncer::FetchState{.Slug = plays[0].Slug, .Running = true}));
  EXPECT_EQ(m->Ready().Slugs, std::vector<std::string>{plays[1].Slug});
  // The sync cannot start beside it.
  auto sync = m->Start(root);
  ASSERT_FALSE(sync);
  EXPECT_TRUE(sync.error().Is(syncer::ErrBusy));
  auto move = m->Move(root, root + "-moved", [] { return util::Status{}; });
  ASSERT_FALSE(move);
  EXPECT_TRUE(move.error().Is(syncer::ErrBusy));

  // The manager's end ends the hanging fetch instead of waiting for its deadline.
  m.reset();
  EXPECT_FALSE(fs::exists(lib.FirmwarePath(plays[0].Slug)));
}

}  // namespace

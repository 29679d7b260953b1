// A play's catalog step against the simulated site: pictures mirrored and kept, changed,
// deleted and refused; avatars shared, named, refused and retried; the metadata file written or
// left alone; a deletion that never leaves the play's folder; and links planted in the library.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "library_rig.h"
#include "syncer/assets.h"
#include "syncer/fetcher.h"
#include "support/files.h"
#include "support/poll.h"

namespace {

using community::Fault;
using community::Kind;
using syncertest::LibraryTest;
namespace fs = std::filesystem;

// Fixture over LibraryTest: base builds the smallest listing JSON for a slug, play turns it into a
// remotePlay, and sync runs the catalog step of parts on lib with the given or the fixture's
// context.
class CatalogStep : public LibraryTest {
 protected:
  // revisionId 9 is the value a matching firmware digest is expected to record.
  static nlohmann::ordered_json base(const std::string& slug = "p1") {
    nlohmann::ordered_json j;
    j["id"] = 1;
    j["slug"] = slug;
    j["revisionId"] = 9;
    j["title"] = {{"zh", "标题"}, {"en", "Title"}};
    return j;
  }
  static syncer::remotePlay withCover(const std::string& url) {
    auto j = base();
    j["image"] = url;
    return play(j);
  }
  util::Status sync(const syncer::remotePlay& p, const util::Context& c) {
    return parts->catalog.Run(c, lib, p);
  }
  util::Status sync(const syncer::remotePlay& p) { return sync(p, ctx); }
  // Fails the test when the slug has no readable metadata, then gives an empty state so the caller
  // can go on checking.
  syncer::localState local(const std::string& slug = "p1") {
    auto rec = syncer::readMeta(lib, slug);
    EXPECT_TRUE(rec) << slug;
    return rec ? rec->Local : syncer::localState{};
  }
  // For name "gallery/0.jpg" this is <PlayDir(slug)>/gallery/0.jpg.
  std::string file(const std::string& name, const std::string& slug = "p1") { return lib.PlayDir(slug) + "/" + name; }
};

// Syncs nine listed plays and checks that each stored remote JSON equals the listing, that the
// recorded assets are exactly the wanted ones, and that each wanted picture exists, is non-empty
// and has mode 0600.
TEST_F(CatalogStep, MirrorsTheCatalogAndAskesNothingTheSecondTime) {
  community::SiteOptions o;
  o.catalog.size = 9;
  o.catalog.galleryPictures = 2;
  o.catalog.authors = 7;  // the seventh avatar's name has a blank
  // Some plays get an empty image field, covering a listing with pictures missing.
  o.catalog.emptyImageEvery = 4;
  startLibrary(o);
  auto plays = listed();
  ASSERT_EQ(plays.size(), 9u);
  for (const auto& p : plays) ASSERT_TRUE(sync(p)) << p.Slug;

  int avatars = 0;
  for (const auto& p : plays) {
    auto rec = syncer::readMeta(lib, p.Slug);
    ASSERT_TRUE(rec) << p.Slug;
    ASSERT_TRUE(rec->Remote);
    EXPECT_EQ(*rec->Remote, p.raw);
    auto wanted = syncer::wantedAssets(p);
    EXPECT_EQ(rec->Local.Assets, wanted) << p.Slug;
    for (const auto& [name, url] : wanted) {
      EXPECT_GT(platform::RegularFileSize(file(name, p.Slug)), 0) << name;
      EXPECT_EQ(modeOf(file(name, p.Slug)), 0600u) << name;
    }
    // A play may lack a recorded avatar only when it has no avatar URL or its URL holds an escaped
    // blank, which the avatar name rule refuses.
    std::string url = p.AuthorProfile ? p.AuthorProfile->AvatarURL : "";
    if (rec->Local.Avatar.empty()) {
      EXPECT_TRUE(url.empty() || url.find("%20") != std::string::npos) << url;
    } else {
      avatars++;
      // Avatars live under the library root in a shared avatars folder, named by the last element
      // of the decoded URL path.
      EXPECT_EQ(rec->Local.Avatar, "avatars/" + syncer::baseName(*syncer::urlPath(url)));
      EXPECT_GT(platform::RegularFileSize(root + "/" + rec->Local.Avatar), 0);
    }
  }
  EXPECT_GT(avatars, 0);
  EXPECT_TRUE(leftovers().empty());

  // Unchanged: no request, by this manager or a new one.
  site->ClearLog();
  for (const auto& p : plays) ASSERT_TRUE(sync(p));
  // The same syncs through a fresh SyncParts on the same client must also make no picture or
  // avatar request.
  parts = std::make_unique<syncertest::SyncParts>(m->Client);
  for (const auto& p : plays) ASSERT_TRUE(sync(p));
  EXPECT_EQ(count(Kind::Picture), 0);
  EXPECT_EQ(count(Kind::Avatar), 0);
  for (const auto& p : plays) EXPECT_EQ(local(p.Slug).Assets, syncer::wantedAssets(p));
}

// Changing a cover's extension fetches the new name and deletes the old file; a failing new
// address keeps the old file but drops it from the record.
TEST_F(CatalogStep, ChangedAddressesAndFailures) {
  startLibrary();
  serve("/p/cover.jpg", "JPG");
  serve("/p/cover.png", "PNG");
  ASSERT_TRUE(sync(withCover("/p/cover.jpg")));
  EXPECT_EQ(read(file("cover.jpg")), "JPG");

  // .jpg -> .png: the new name is fetched and the old file deleted.
  ASSERT_TRUE(sync(withCover("/p/cover.png")));
  EXPECT_EQ(read(file("cover.png")), "PNG");
  EXPECT_FALSE(fs::exists(file("cover.jpg")));
  // Only the new name is recorded, mapped to its URL path.
  EXPECT_EQ(local().Assets, (std::map<std::string, std::string>{{"cover.png", "/p/cover.png"}}));

  // Same name, new address that fails: the old file stays, unrecorded. 404 is not retried.
  ASSERT_TRUE(sync(withCover("/p/later.png")));
  EXPECT_EQ(read(file("cover.png")), "PNG");
  // The cover is no longer recorded, so the next sync with a working address fetches it again.
  EXPECT_TRUE(local().Assets.empty());
  EXPECT_EQ(requestsFor("/p/later.png"), 1);
  // ... and the next sync fetches it.
  serve("/p/later.png", "LATER");
  ASSERT_TRUE(sync(withCover("/p/later.png")));
  EXPECT_EQ(read(file("cover.png")), "LATER");
  EXPECT_EQ(local().Assets.at("cover.png"), "/p/later.png");

  // A recorded file that is empty is fetched again.
  write(file("cover.png"), "");
  ASSERT_TRUE(sync(withCover("/p/later.png")));
  EXPECT_EQ(read(file("cover.png")), "LATER");
  // Three requests in all: the 404, the fetch once served, and the refetch of the emptied file.
  EXPECT_EQ(requestsFor("/p/later.png"), 3);
}

// With an empty middle gallery entry, /p/g1 becomes gallery/2.webp; syncing the bare listing then
// deletes all four files and records an empty assets map.
TEST_F(CatalogStep, PicturesNoLongerListedAreDeleted) {
  startLibrary();
  for (const char* path : {"/p/c.png", "/p/t.gif", "/p/g0.jpg", "/p/g1"}) serve(path, path);
  auto j = base();
  j["image"] = "/p/c.png";
  j["thumbnail"] = "/p/t.gif";
  j["images"] = {"/p/g0.jpg", "", "/p/g1"};
  ASSERT_TRUE(sync(play(j)));
  for (const char* name : {"cover.png", "thumb.gif", "gallery/0.jpg", "gallery/2.webp"}) {
    EXPECT_TRUE(fs::exists(file(name))) << name;
  }
  EXPECT_EQ(local().Assets.size(), 4u);

  ASSERT_TRUE(sync(play(base())));
  for (const char* name : {"cover.png", "thumb.gif", "gallery/0.jpg", "gallery/2.webp"}) {
    EXPECT_FALSE(fs::exists(file(name))) << name;
  }
  EXPECT_TRUE(local().Assets.empty());
  // The metadata file writes the empty map as {} after a colon and one space.
  EXPECT_NE(read(lib.MetaPath("p1")).find("\"assets\": {}"), std::string::npos);
}

// The limit is inclusive: a body of exactly kPictureLimit bytes is stored, and one byte more is
// refused.
TEST_F(CatalogStep, PictureSizeLimit) {
  startLibrary();
  site->Script(Fault{.prefix = "/big/exact.png", .fillerBody = syncer::kPictureLimit});
  site->Script(Fault{.prefix = "/big/over.png", .fillerBody = syncer::kPictureLimit + 1});
  auto j = base();
  j["image"] = "/big/exact.png";
  j["thumbnail"] = "/big/over.png";
  ASSERT_TRUE(sync(play(j)));
  EXPECT_EQ(platform::RegularFileSize(file("cover.png")), syncer::kPictureLimit);
  // The thumbnail would have been thumb.png, from the .png of its URL.
  EXPECT_FALSE(fs::exists(file("thumb.png")));
  EXPECT_EQ(local().Assets, (std::map<std::string, std::string>{{"cover.png", "/big/exact.png"}}));
  // "file too large" is not retried.
  EXPECT_EQ(requestsFor("/big/over.png"), 1);
  // The refusal is final: no retry wait is taken for it.
  EXPECT_TRUE(waits.taken().empty());
  EXPECT_TRUE(leftovers().empty());
}

// A cancelled context stops the step without touching the metadata file, whether it was cancelled
// beforehand or during a download.
TEST_F(CatalogStep, CancellationLeavesTheMetadataFile) {
  startLibrary();
  serve("/p/a.png", "A");
  ASSERT_TRUE(sync(withCover("/p/a.png")));
  const std::string before = read(lib.MetaPath("p1"));

  // Ended already.
  auto ended = util::Context::Background().WithCancel();
  ended.Cancel();
  auto st = sync(withCover("/p/b.png"), ended);
  ASSERT_FALSE(st);
  // The error is matched by kind, util::ErrCanceled, not by its text.
  EXPECT_TRUE(st.error().Is(util::ErrCanceled));

  // Ended during the last (here: only) picture.
  site->Script(Fault{.prefix = "/p/slow.png", .fillerBody = 100, .hangAfter = 10});
  auto job = util::Context::Background().WithCancel();
  // st is written by this thread and read only after join.
  std::thread t([&] { st = sync(withCover("/p/slow.png"), job); });
  // Waits until one request is hanging, so the cancel lands during the download and not before it.
  ASSERT_TRUE(site->WaitHanging(1, std::chrono::seconds(60)));
  job.Cancel();
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(util::ErrCanceled));
  EXPECT_EQ(read(lib.MetaPath("p1")), before);
  // The old cover stays as it was; the half-fetched body never replaces it.
  EXPECT_EQ(read(file("cover.png")), "A");
}

// Two plays start at revision 3 with the same digest; only the listing whose digest matches,
// compared without letter case, moves the revision to 9, and the stored digest keeps its lowercase
// form.
TEST_F(CatalogStep, RevisionFollowsOnlyAMatchingDigest) {
  startLibrary();
  // A 64-character hex digest: "ab" and 62 times 'c'.
  const std::string digest = "ab" + std::string(62, 'c');
  for (const char* slug : {"same", "other"}) {
    ASSERT_TRUE(parts->meta.Update(lib, slug, std::nullopt, [&](syncer::localState& l) {
      l.SHA256 = digest;
      l.FirmwareSize = 10;
      l.RevisionID = 3;
    }));
  }
  auto listedWith = [&](const std::string& slug, const std::string& sha) {
    auto j = base(slug);
    j["firmware"] = {{"available", true}, {"size", 10}, {"sha256", sha}, {"url", "/f.bin"}};
    return play(j);
  };
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(sync(listedWith("same", upper)));
  // "dd..." differs in its first byte, so "other" keeps revision 3.
  ASSERT_TRUE(sync(listedWith("other", "dd" + std::string(62, 'c'))));
  EXPECT_EQ(local("same").RevisionID, 9);
  EXPECT_EQ(local("same").SHA256, digest);
  EXPECT_EQ(local("same").FirmwareSize, 10);
  EXPECT_EQ(local("other").RevisionID, 3);
  // No firmware listed: the revision stays too.
  ASSERT_TRUE(sync(play(base("same"))));
  EXPECT_EQ(local("same").RevisionID, 9);
}

// A regular file where the play folder goes makes the step fail before any request, and no
// metadata is written.
TEST_F(CatalogStep, NoFolderNoStep) {
  startLibrary();
  write(lib.PlayDir("p1"), "a file where the folder goes");
  serve("/p/a.png", "A");
  ASSERT_FALSE(sync(withCover("/p/a.png")));
  EXPECT_EQ(count(Kind::Other), 0);
  EXPECT_FALSE(syncer::readMeta(lib, "p1"));
  // A slug outside the rule never names a folder.
  auto bad = withCover("/p/a.png");
  // From the play folders' parent, "../escape" would resolve to root/escape; the step must refuse
  // it and create nothing there.
  bad.Slug = "../escape";
  ASSERT_FALSE(sync(bad));
  EXPECT_FALSE(fs::exists(root + "/escape"));
}

// Recorded names that climb out, are absolute, empty or ".", or pass through a linked folder are
// dropped from the record without deleting anything they could reach; only thumb.jpg, a real stale
// picture, is deleted.
TEST_F(CatalogStep, StaleDeletionNeverLeavesThePlayFolder) {
  startLibrary();
  const std::string outside = root + "-outside";
  fs::remove_all(outside);
  fs::create_directories(outside);
  // Files that a planted name could reach.
  std::vector<std::string> victims = {root + "/x.png", root + "/vovud/x.png", root + "/vovud/cover.png",
                                      outside + "/cover.png", outside + "/0.png", root + "/index.json"};
  for (const auto& v : victims) write(v, "keep");
  write(file("thumb.jpg"), "stale");       // a real stale picture: goes
  write(file("meta.json.bak"), "x");
  fs::create_directories(lib.PlayDir("p1"));
  // The link itself must survive: the step neither follows it nor removes it.
  fs::create_symlink(outside + "/cover.png", file("cover.png"));  // a link where a picture was
  fs::create_symlink(outside, file("gallery"));                  // a linked gallery folder
  // Plants the record directly through the metadata store, so names no listing would produce can
  // be tested.
  ASSERT_TRUE(parts->meta.Update(lib, "p1", std::nullopt, [&](syncer::localState& l) {
    for (const std::string& name : std::vector<std::string>{"../x.png", "../../x.png", "../cover.png", "/etc/x.png", outside + "/cover.png",
                                    "gallery/../../x.png", "gallery/0.png", "cover.png", "thumb.jpg",
                                    "meta.json.bak", "../../index.json", "", "."}) {
      l.Assets[name] = "/old";
    }
  }));
  ASSERT_TRUE(sync(play(base())));
  for (const auto& v : victims) EXPECT_EQ(read(v), "keep") << v;
  EXPECT_FALSE(fs::exists(file("thumb.jpg")));
  EXPECT_TRUE(fs::is_symlink(file("cover.png")));
  // meta.json.bak is recorded but is not an asset name, so it is left in place.
  EXPECT_TRUE(fs::exists(file("meta.json.bak")));
  EXPECT_TRUE(local().Assets.empty());
  fs::remove_all(outside);
}

// Links another account could plant in a shared library folder.
TEST_F(CatalogStep, LinksBelowTheLibraryAreNeverWrittenThrough) {
  // Every planted link points into a folder outside the library whose snapshot must never change.
  startLibrary();
  serve("/p/c.png", "COVER");
  serve("/p/g.png", "GALLERY");
  serve("/u/a.png", "AVATAR");
  const std::string outside = root + "-outside";
  fs::remove_all(outside);
  write(outside + "/cover.png", "victim");
  write(outside + "/meta.json", "victim");
  write(outside + "/gallery/0.png", "victim");
  const auto victim = testsupport::Tree(outside);
  auto full = [&](const std::string& slug) {
    auto j = base(slug);
    j["image"] = "/p/c.png";
    j["images"] = {"/p/g.png"};
    j["authorProfile"] = {{"name", "A"}, {"avatarUrl", "/u/a.png"}};
    return play(j);
  };

  // At the play's folder or at its gallery: the step fails before anything is written.
  struct Case {
    const char* slug;
    const char* planted;
    const char* target;
  } cases[] = {{"p1", "vovud/p1", ""}, {"p2", "vovud/p2/gallery", "/gallery"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    const std::string planted = root + "/" + c.planted;
    fs::create_directories(fs::path(planted).parent_path());
    fs::create_directory_symlink(outside + c.target, planted);
    auto st = sync(full(c.slug));
    ASSERT_FALSE(st);
    // mkdir on the planted link itself fails with ELOOP, and the error names the planted path.
    EXPECT_EQ(st.error().Message(), "mkdir " + planted + ": Too many levels of symbolic links");
    EXPECT_EQ(testsupport::Tree(outside), victim);
  }
  // Both cases fail before any download, so the site saw no request at all.
  EXPECT_TRUE(site->Requests().empty());
  EXPECT_FALSE(fs::exists(lib.MetaPath("p2")));

  // At the avatars' folder: the play goes on without its avatar.
  fs::create_directory_symlink(outside, root + "/avatars");
  ASSERT_TRUE(sync(full("p3")));
  // Only the avatar is skipped; cover and gallery are still fetched and stored.
  EXPECT_EQ(local("p3").Avatar, "");
  EXPECT_EQ(read(file("cover.png", "p3")), "COVER");
  EXPECT_EQ(read(file("gallery/0.png", "p3")), "GALLERY");
  EXPECT_EQ(testsupport::Tree(outside), victim);
  fs::remove(root + "/avatars");

  // At a file: a recorded picture swapped for a link counts as missing; it is fetched again and
  // the link replaced.
  fs::remove(root + "/vovud/p1");
  // With the link removed, this sync creates the real folder and fills it.
  ASSERT_TRUE(sync(full("p1")));
  fs::remove(file("cover.png"));
  fs::create_symlink(outside + "/cover.png", file("cover.png"));
  site->ClearLog();
  ASSERT_TRUE(sync(full("p1")));
  // Only the swapped cover is fetched again; the intact gallery picture is not asked for.
  EXPECT_EQ(requestsFor("/p/c.png"), 1);
  EXPECT_EQ(requestsFor("/p/g.png"), 0);
  EXPECT_FALSE(fs::is_symlink(file("cover.png")));
  EXPECT_EQ(read(file("cover.png")), "COVER");
  // The metadata file too.
  fs::remove(lib.MetaPath("p1"));
  fs::create_symlink(outside + "/meta.json", lib.MetaPath("p1"));
  ASSERT_TRUE(sync(full("p1")));
  EXPECT_FALSE(fs::is_symlink(lib.MetaPath("p1")));
  // cover.png and gallery/0.png are recorded again; the avatar is not among the assets.
  EXPECT_EQ(local().Assets.size(), 2u);
  EXPECT_EQ(testsupport::Tree(outside), victim);
  fs::remove_all(outside);
}

// Adds avatar, which calls Ensure directly and gives the recorded relative name or an empty
// string, and byAuthor, a listing with an author profile.
class Avatars : public CatalogStep {
 protected:
  std::string avatar(const std::string& url) { return parts->avatars.Ensure(ctx, lib, url); }
  syncer::remotePlay byAuthor(const std::string& slug, const std::string& avatarURL) {
    auto j = base(slug);
    j["authorProfile"] = {{"name", "A"}, {"avatarUrl", avatarURL}};
    return play(j);
  }
};

TEST_F(Avatars, NamedByTheLastElement) {
  startLibrary();
  serve("/u/AB12.png", "AVATAR");
  ASSERT_TRUE(sync(byAuthor("p1", "/u/AB12.png")));
  EXPECT_EQ(local().Avatar, "avatars/AB12.png");
  EXPECT_EQ(read(root + "/avatars/AB12.png"), "AVATAR");
  EXPECT_EQ(modeOf(root + "/avatars/AB12.png"), 0600u);
  // An absolute URL on the site's origin works too, and baseName ignores the trailing slash.
  EXPECT_EQ(avatar(site->Origin() + "/u/x/AB12.png/"), "avatars/AB12.png");  // trailing slash ignored

  // Outside the slug rule: no avatar and no request.
  site->ClearLog();
  // A blank, a plus, a tilde, two dots, a leading dot, 129 characters, no name and a bad escape
  // all fail the name rule, and none is requested.
  for (const std::string& url : std::vector<std::string>{"/u/with%20blank.png", "/u/a+b.png", "/u/a~b.png", "/u/a..b.png", "/u/.hidden.png",
                          "/u/" + std::string(129, 'a'), "/", "", "https://h/%zz.png"}) {
    EXPECT_EQ(avatar(url), "") << url;
  }
  EXPECT_TRUE(site->Requests().empty());
  // 128 characters are fine.
  std::string longest = std::string(124, 'a') + ".png";
  serve("/u/" + longest, "L");
  EXPECT_EQ(avatar("/u/" + longest), "avatars/" + longest);

  // A play without one records none, replacing what was recorded.
  ASSERT_TRUE(sync(play(base())));
  EXPECT_EQ(local().Avatar, "");
  ASSERT_TRUE(sync(byAuthor("p1", "/u/AB12.png")));
  ASSERT_TRUE(sync(byAuthor("p1", "")));
  EXPECT_EQ(local().Avatar, "");
}

// The page asks for an avatar only as the server serves it: as a picture.
TEST_F(Avatars, NamesTheServerDoesNotServeAreNeitherStoredNorRecorded) {
  startLibrary();
  // A non-picture extension, a .PNG followed by .js, and no extension are refused before any
  // request.
  const std::vector<std::string> refused = {"/u/evil.html", "/u/evil.svg", "/u/evil.PNG.js", "/u/noext"};
  for (const auto& url : refused) serve(url, "<svg onload=alert(1)>");
  serve("/u/ok.PNG", "OK");
  for (const auto& url : refused) {
    ASSERT_TRUE(sync(byAuthor("p1", url)));
    EXPECT_EQ(local().Avatar, "") << url;
    EXPECT_FALSE(fs::exists(root + "/avatars/" + syncer::baseName(url))) << url;
  }
  EXPECT_TRUE(site->Requests().empty());
  // Picture names in any letter case are kept, and served.
  ASSERT_TRUE(sync(byAuthor("p1", "/u/ok.PNG")));
  EXPECT_EQ(local().Avatar, "avatars/ok.PNG");
  EXPECT_EQ(lib.Resolve(local().Avatar), root + "/avatars/ok.PNG");
  EXPECT_EQ(read(root + "/avatars/ok.PNG"), "OK");
}

// Two URLs with the same last element share one file, and the first stored content stays.
TEST_F(Avatars, SharedByNameFirstStored) {
  startLibrary();
  serve("/u1/same.png", "ONE");
  serve("/u2/same.png", "TWO");
  ASSERT_TRUE(sync(byAuthor("p1", "/u1/same.png")));
  ASSERT_TRUE(sync(byAuthor("p2", "/u2/same.png")));
  EXPECT_EQ(local("p1").Avatar, "avatars/same.png");
  EXPECT_EQ(local("p2").Avatar, "avatars/same.png");
  EXPECT_EQ(read(root + "/avatars/same.png"), "ONE");
  EXPECT_EQ(count(Kind::Other), 1);

  // Many workers at once: one download, and every one of them gets the file.
  serve("/u/crowd.png", "C");
  // The workers join at the closing brace, so every g is set before it is read; eight concurrent
  // Ensure calls must make a single request.
  std::vector<std::string> got(8);
  {
    std::vector<std::jthread> workers;
    for (auto& g : got) workers.emplace_back([&] { g = avatar("/u/crowd.png"); });
  }
  for (const auto& g : got) EXPECT_EQ(g, "avatars/crowd.png");
  EXPECT_EQ(requestsFor("/u/crowd.png"), 1);
}

// A failed fetch gives an empty name and registers nothing, so the next call requests again: two
// requests in all.
TEST_F(Avatars, AFailureLeavesNoEntry) {
  startLibrary();
  const std::string dst = root + "/avatars/late.png";
  EXPECT_EQ(avatar("/u/late.png"), "");
  EXPECT_FALSE(parts->avatars.Registered(dst));
  EXPECT_FALSE(fs::exists(dst));
  // The next play tries again.
  serve("/u/late.png", "LATE");
  EXPECT_EQ(avatar("/u/late.png"), "avatars/late.png");
  EXPECT_TRUE(parts->avatars.Registered(dst));
  EXPECT_EQ(requestsFor("/u/late.png"), 2);
}

}  // namespace

// Building the library index: one play from its listing and its recorded state, gallery order,
// the category table and its counts, plays the site no longer lists, and the document as written.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "library/library.h"
#include "move_rig.h"
#include "syncer/firmware_rules.h"
#include "syncer/index_build.h"
#include "syncer/site/listing.h"
#include "syncer/meta.h"
#include "support/files.h"
#include "util/json.h"

namespace {

// A digest of the form the site lists.
const std::string kDigest(64, 'a');

using movetest::put;
using movetest::Scratch;
using syncer::localState;
using syncer::remotePlay;
using json = nlohmann::ordered_json;

// A listed play as the site sends it, with the given members changed.
std::string listed(const std::string& slug, const json& changes = json::object()) {
  // Every member the site sends is filled in, so a test only names what it changes. update
  // replaces whole top-level members, so a changed "firmware" object must list all of its members.
  // A null value sets the member to null rather than dropping it, which is how the tests list a
  // play with no firmware.
  json j = {
      {"id", 1},
      {"slug", slug},
      {"source", "community"},
      {"revisionId", 4},
      {"title", {{"zh", "标题 " + slug}, {"en", "Title " + slug}}},
      {"description", {{"zh", "描述"}, {"en", "Description"}}},
      {"instructions", {{"zh", "玩法"}, {"en", "How to play"}}},
      {"changelog", {{"zh", "更新"}, {"en", "Changes"}}},
      {"categoryKey", "games"},
      {"category", "productivity"},
      {"tags", {"a", "b"}},
      {"author", "Ann"},
      {"publishedAt", "2026-01-02T03:04:05Z"},
      {"downloads", 10},
      {"image", "/img/cover.png"},
      {"thumbnail", "/img/thumb.png"},
      {"images", {"/img/g1.png"}},
      {"firmware",
       {{"available", true}, {"size", 8}, {"sha256", kDigest}, {"url", "/f/x.bin"}, {"format", ""}}},
  };
  j.update(changes);
  return util::Dump(j);
}

// When decodeRemotePlay returns nothing, the test fails without stopping and the offending text is
// printed. A default remotePlay is returned so the rest of the test still runs.
remotePlay decode(const std::string& text) {
  auto p = syncer::decodeRemotePlay(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p ? *p : remotePlay{};
}

// Each test gets its own Scratch root. Play folders are planted under root/vovud, and build runs
// buildIndex over that root with the decoded listing.
class IndexBuild : public ::testing::Test {
 protected:
  // A new Library over the same root is made on each call, so nothing is kept between reads.
  library::Library lib() const { return library::Library{root.str()}; }

  // A play folder with its metadata file (remote text, or null) and optionally a firmware file.
  void folder(const std::string& name, const std::optional<std::string>& remote, const localState& local,
              int64_t firmwareBytes = -1) {
    // The folder name is used as given, so the tests can also plant names the index must skip,
    // such as upper case or a name that differs from the recorded slug.
    std::string dir = root / ("vovud/" + name);
    // The record pairs the remote text (nullopt for none) with the local state, the same pair
    // readMeta hands back as Local.
    put(dir + "/meta.json", syncer::encodeMeta({remote, local}));
    // With -1 no firmware file is written. Otherwise the file holds exactly that many bytes, so it
    // can match or miss a recorded FirmwareSize.
    if (firmwareBytes >= 0) put(dir + "/firmware.bin", std::string(static_cast<size_t>(firmwareBytes), 'f'));
  }

  syncer::builtIndex build(const std::vector<std::string>& texts,
                           const std::map<std::string, localState>& locals = {}) {
    std::vector<remotePlay> plays;
    for (const auto& t : texts) plays.push_back(decode(t));
    syncer::listResponse first;
    first.Taxonomy = "tax-3";
    // The true flag becomes the index's Complete member, as HeaderMembers shows with false. Topics
    // and recommendations stay empty, and only Taxonomy is set on the first page.
    return syncer::buildIndex(root.str(), plays, locals, first, true, {}, {}, "https://example.test");
  }

  Scratch root;
};

TEST_F(IndexBuild, NormalizeFillsEveryField) {
  localState local;
  local.RevisionID = 3;
  local.SHA256 = "recorded-digest";
  local.FirmwareSize = 5;
  local.Avatar = "avatars/ann.png";
  // Only the asset names matter for the index; the URLs are never copied into it. "notes.txt" is
  // neither a cover, a thumb nor a gallery picture, so it appears nowhere.
  local.Assets = {
      {"cover.webp", "https://x/c"},   {"thumb.jpg", "https://x/t"},      {"gallery/10.png", "https://x/10"},
      {"gallery/2.png", "https://x/2"}, {"gallery/x.png", "https://x/x"}, {"notes.txt", "https://x/n"},
  };
  // 5 bytes on disk equals the recorded FirmwareSize of 5. Together with the recorded digest, this
  // is what makes the play Ready.
  put(root / "vovud/p/firmware.bin", "12345");
  // "author" is emptied and an "authorProfile" is given, so the name and the official flag must
  // come from the profile. The avatar comes from the recorded state.
  auto play = decode(listed("p", {{"id", 77},
                                  {"mustPlay", true},
                                  {"multiDevice", true},
                                  {"childFriendly", true},
                                  {"isOfficial", true},
                                  {"author", ""},
                                  {"authorProfile", {{"name", "Profile Ann"}, {"isOfficial", true}}},
                                  {"updatedAt", "2026-02-03T04:05:06Z"},
                                  {"hearts", 11},
                                  {"favorites", 12},
                                  {"views", 13},
                                  {"commentCount", 14}}));

  library::Play want;
  want.ID = 77;
  want.Slug = "p";
  want.Source = "community";
  want.RevisionID = 4;  // the listing's, not the recorded one
  want.Title = {"标题 p", "Title p"};
  want.Description = {"描述", "Description"};
  want.Instructions = {"玩法", "How to play"};
  want.Changelog = {"更新", "Changes"};
  want.Category = "games";
  want.Tags = {"a", "b"};
  want.MustPlay = want.MultiDevice = want.ChildFriendly = want.Official = true;
  // Name from the profile, avatar from local.Avatar, official from the profile.
  want.Author = {"Profile Ann", "avatars/ann.png", true};
  want.PublishedAt = "2026-01-02T03:04:05Z";
  want.UpdatedAt = "2026-02-03T04:05:06Z";
  want.Downloads = 10;
  want.Hearts = 11;
  want.Favorites = 12;
  want.Comments = 14;
  want.Views = 13;
  // Only recorded pictures, never the listing's addresses; gallery in numeric order, a name
  // without a number first.
  want.Cover = "vovud/p/cover.webp";
  want.Thumb = "vovud/p/thumb.jpg";
  // galleryIndex gives "x" 0, so it sorts before 2. Numeric order puts 2 before 10, where text
  // order would not.
  want.Gallery = {"vovud/p/gallery/x.png", "vovud/p/gallery/2.png", "vovud/p/gallery/10.png"};
  // The recorded firmware is ready although the listing names another digest.
  want.Firmware = {5, "recorded-digest", "esp-merged-0x0"};
  want.Ready = true;
  // This depends on the listing alone: it lists firmware with a digest of the usual form and
  // format "".
  want.Downloadable = true;
  EXPECT_EQ(syncer::normalize(play, local, root.str()), want);
}

// With an empty localState the pictures stay empty. The author is the listing's plain "author"
// with no avatar and not official, and the firmware, including its format, is the listing's.
TEST_F(IndexBuild, NormalizeWithoutMetadata) {
  auto p = syncer::normalize(decode(listed("p", {{"firmware", {{"available", true},
                                                               {"size", 8},
                                                               {"sha256", kDigest},
                                                               {"url", "/f"},
                                                               {"format", "esp-merged-0x0"}}}})),
                             localState{}, root.str());
  EXPECT_EQ(p.Cover, "");
  EXPECT_EQ(p.Thumb, "");
  EXPECT_TRUE(p.Gallery.empty());
  EXPECT_EQ(p.Author, (library::Author{"Ann", "", false}));
  EXPECT_FALSE(p.Ready);
  EXPECT_EQ(p.Firmware, (library::Firmware{8, kDigest, "esp-merged-0x0"}));
  EXPECT_TRUE(p.Downloadable);
  EXPECT_FALSE(p.Removed);
}

// Ready needs a recorded digest and a firmware.bin of exactly the recorded size. Only then does
// Firmware report the recorded size, digest and "esp-merged-0x0". Otherwise the listing's firmware
// is reported, or all zeros when none is listed. Downloadable follows the listing only. For
// example, "one byte short" records 6 bytes but finds 5, so it gets {8, kDigest, ""}. "nothing
// listed, still ready" is Ready but not downloadable.
TEST_F(IndexBuild, FirmwareReadiness) {
  const std::string withFirmware = listed("p");  // lists 8 bytes, a digest, format ""
  const std::string noFirmware = listed("p", {{"firmware", nullptr}});
  const std::string badDigest = listed(
      "p", {{"firmware", {{"available", true}, {"size", 8}, {"sha256", "not-a-digest"}, {"url", "/f"}, {"format", ""}}}});
  const std::string otherFormat =
      listed("p", {{"firmware", {{"available", true}, {"size", 9}, {"sha256", "d"}, {"url", "/f"}, {"format", "zip"}}}});
  struct Case {
    const char* name;
    std::string text;
    std::string recordedSHA;
    int64_t recordedSize;
    int64_t fileBytes;  // -1: no "firmware.bin"
    bool ready;
    library::Firmware firmware;
    bool downloadable;
  } cases[] = {
      {"recorded and on disk", withFirmware, "rec", 6, 6, true, {6, "rec", "esp-merged-0x0"}, true},
      {"one byte short", withFirmware, "rec", 6, 5, false, {8, kDigest, ""}, true},
      {"file missing", withFirmware, "rec", 6, -1, false, {8, kDigest, ""}, true},
      {"no digest recorded", withFirmware, "", 6, 6, false, {8, kDigest, ""}, true},
      {"nothing listed, nothing ready", noFirmware, "", 0, -1, false, {0, "", ""}, false},
      {"nothing listed, still ready", noFirmware, "rec", 3, 3, true, {3, "rec", "esp-merged-0x0"}, false},
      {"a format this system cannot flash", otherFormat, "", 0, -1, false, {9, "d", "zip"}, false},
      {"a digest this system cannot check", badDigest, "", 0, -1, false, {8, "not-a-digest", ""}, false},
  };
  for (const auto& c : cases) {
    // A fresh Scratch for each case, so a firmware file from an earlier case cannot make a later
    // one ready.
    Scratch dir;
    if (c.fileBytes >= 0) put(dir / "vovud/p/firmware.bin", std::string(static_cast<size_t>(c.fileBytes), 'f'));
    localState local;
    local.SHA256 = c.recordedSHA;
    local.FirmwareSize = c.recordedSize;
    auto p = syncer::normalize(decode(c.text), local, dir.str());
    EXPECT_EQ(p.Ready, c.ready) << c.name;
    EXPECT_EQ(p.Firmware, c.firmware) << c.name;
    EXPECT_EQ(p.Downloadable, c.downloadable) << c.name;
  }
}

// A play's folder planted as a link to a folder that holds a matching record and firmware: the
// index and the flash check both see no firmware there, so no install is offered that the flash
// would refuse; the same files in the play's own folder are ready for both.
TEST_F(IndexBuild, APlayFolderReachedThroughALinkIsNeverReady) {
  // The recorded digest and size match both the listing and the 8-byte file, so the link is the
  // only thing keeping the play from being ready.
  localState local;
  local.SHA256 = kDigest;
  local.FirmwareSize = 8;
  const std::string elsewhere = root / "elsewhere/p";
  put(elsewhere + "/meta.json", syncer::encodeMeta({listed("p"), local}));
  put(elsewhere + "/firmware.bin", std::string(8, 'f'));
  std::filesystem::create_directories(root / "vovud");
  // vovud/p is a link to elsewhere/p, not a real folder.
  std::filesystem::create_directory_symlink(elsewhere, root / "vovud/p");

  // Neither the record nor the firmware is read through the link.
  EXPECT_FALSE(syncer::readMeta(lib(), "p").has_value());
  EXPECT_FALSE(syncer::LocalFirmware(root.str(), "p").has_value());
  // Whatever record the caller holds, the firmware is measured below the root.
  auto linked = build({listed("p")}, {{"p", local}});
  ASSERT_EQ(linked.Index.Vezed.size(), 1u);
  EXPECT_FALSE(linked.Index.Vezed[0].Ready);
  EXPECT_EQ(linked.Index.Vezed[0].Firmware, (library::Firmware{8, kDigest, ""}));

  // remove deletes the link, not the folder it points to. The copy then makes a real vovud/p
  // holding the same two files, since copy with no options copies a folder's top-level files.
  std::filesystem::remove(root / "vovud/p");
  std::filesystem::copy(elsewhere, root / "vovud/p");
  auto record = syncer::readMeta(lib(), "p");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Local.SHA256, kDigest);
  EXPECT_TRUE(syncer::LocalFirmware(root.str(), "p").has_value());
  // The record read back from the real folder feeds build, as a sync would do, and the same files
  // are now ready.
  auto own = build({listed("p")}, {{"p", record->Local}});
  ASSERT_EQ(own.Index.Vezed.size(), 1u);
  EXPECT_TRUE(own.Index.Vezed[0].Ready);
}

// What another account can plant in a library folder it can write into: a play of its own whose
// record's digest and size match its firmware. Nothing of it counts: no record, no local firmware,
// not ready, not even kept as a play the site no longer lists; the log says why.
TEST_F(IndexBuild, APlayOfAnotherAccountIsNeverReady) {
  // Changing a file's owner needs root, so elsewhere the test is skipped rather than failed.
  if (!testsupport::CanHandFilesAway()) GTEST_SKIP() << "only root can make files of another account here";
  namespace fs = std::filesystem;
  localState local;
  local.SHA256 = kDigest;
  local.FirmwareSize = 8;
  // Gives the file or folder at path to another account, so it is no longer the user's own.
  auto handAway = [](const std::string& path) { ASSERT_TRUE(testsupport::HandToAnotherAccount(path)) << path; };
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string refused;  // what the log names; empty: nothing new to tell
    bool recordRead;      // the record is the user's own
  };
  const std::string play = root / "vovud/p";
  // The planting runs after a folder of the user's own is made. Handing away only the firmware
  // still lets the record be read. Handing away the record, the play folder or vovud leaves no
  // record at all.
  const Case cases[] = {
      {"its record", [&] { handAway(play + "/meta.json"); }, "open " + play + "/meta.json: the file", false},
      {"its firmware", [&] { handAway(play + "/firmware.bin"); }, "stat " + play + "/firmware.bin: the file", true},
      {"its folder", [&] { handAway(play); }, "open " + play + ": the folder", false},
      // A shared folder that another account seeded before the user chose it.
      {"vovud in a sticky folder open to all",
       [&] {
         // 01777 sets the sticky bit and full access for everyone on the root. vovud is then given
         // away, as if another account had made it there first.
         fs::permissions(root.str(), fs::perms(01777));
         handAway(root / "vovud");
       },
       "open " + root / "vovud" + ": the folder", false},
      // A library folder left open to all: the user's vovud renamed away, another put in its place.
      {"vovud replaced in a folder open to all",
       [&] {
         // Without the sticky bit, a folder open to all lets the user's vovud be renamed away. A
         // fresh vovud with a matching play is then built and given away.
         fs::permissions(root.str(), fs::perms(0777));
         fs::rename(root / "vovud", root / "vovud-away");
         folder("p", listed("p"), local, 8);
         handAway(root / "vovud");
       },
       "", false},  // the reason of the case above, which the log tells once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a user-owned vovud with a record whose digest and size match an 8-byte
    // firmware file.
    fs::remove_all(root / "vovud");
    fs::remove_all(root / "vovud-away");
    folder("p", listed("p"), local, 8);
    // This is checked before planting, so the false results below come from the planting alone.
    ASSERT_TRUE(syncer::LocalFirmware(root.str(), "p").has_value());
    c.plant();

    ::testing::internal::CaptureStderr();
    // As the sync reads it: a record only when it is the user's.
    const auto record = syncer::readMeta(lib(), "p");
    EXPECT_EQ(record.has_value(), c.recordRead);
    std::map<std::string, localState> locals;
    // Only a record that was actually read reaches buildIndex, the same way the sync passes it.
    if (record) locals.emplace("p", record->Local);
    EXPECT_FALSE(syncer::LocalFirmware(root.str(), "p").has_value());
    EXPECT_FALSE(syncer::firmwareCurrent(lib(), decode(listed("p")), record));
    auto listedPlay = build({listed("p")}, locals);
    ASSERT_EQ(listedPlay.Index.Vezed.size(), 1u);
    EXPECT_FALSE(listedPlay.Index.Vezed[0].Ready);
    EXPECT_EQ(listedPlay.Index.Vezed[0].Firmware, (library::Firmware{8, kDigest, ""}));
    // With nothing listed, the play is kept as removed only when its record was read. Even then it
    // is not ready, because its firmware is not the user's.
    auto unlisted = build({});
    ASSERT_EQ(unlisted.Index.Vezed.size(), c.recordRead ? 1u : 0u);
    if (c.recordRead) {
      EXPECT_FALSE(unlisted.Index.Vezed[0].Ready);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (c.refused.empty()) {
      EXPECT_EQ(log, "");
    } else {
      // The message is matched as a substring, so other log lines may surround it.
      EXPECT_NE(log.find(c.refused + " belongs to another account (uid 65534)"), std::string::npos) << log;
    }
  }
}

// As the cases show, only a whole integer counts, with an optional minus sign, leading zeros and
// at most one extension. Letters, an empty stem, a second dot, a dot before the last slash, a
// leading space or a number too large for int64 all give 0, the same as "x.png".
TEST(GalleryIndex, NumberOfTheName) {
  struct Case {
    const char* name;
    int64_t want;
  } cases[] = {
      {"gallery/10.png", 10}, {"gallery/2.webp", 2},  {"gallery/007.jpg", 7}, {"gallery/7", 7},
      {"gallery/-3.png", -3}, {"gallery/x.png", 0},   {"gallery/.png", 0},    {"gallery/1.2.png", 0},
      {"gallery/a.b/3", 0},   {"gallery/ 4.png", 0}, {"5.png", 5},           {"gallery/99999999999999999999.png", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(syncer::galleryIndex(c.name), c.want) << c.name;
}

// categoryKey is used when not empty, and an empty one falls back to "category". Unknown or empty
// categories stay on the play but add to no count. The default "category" of "productivity" is
// overridden by the key "games", which is why productivity counts 0.
TEST_F(IndexBuild, CategoryCountsAndFallbacks) {
  auto built = build({
      listed("a"),                                                        // "categoryKey" games
      listed("b", {{"categoryKey", ""}, {"category", "games"}}),         // falls back to "category"
      listed("c", {{"categoryKey", "media"}}),                           //
      listed("d", {{"categoryKey", ""}, {"category", "not-a-category"}}),  // counted nowhere
      listed("e", {{"categoryKey", ""}, {"category", ""}}),              // counted nowhere
  });
  std::map<std::string, int64_t> counts;
  std::vector<std::string> keys;
  for (const auto& c : built.Index.Categories) {
    keys.push_back(c.Key);
    counts[c.Key] = c.Count;
  }
  // All seven keys always appear in this fixed order, even with a count of 0.
  EXPECT_EQ(keys, (std::vector<std::string>{"games", "productivity", "information", "learning", "media", "social",
                                            "developer"}));
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"games", 2},
                                                    {"productivity", 0},
                                                    {"information", 0},
                                                    {"learning", 0},
                                                    {"media", 1},
                                                    {"social", 0},
                                                    {"developer", 0}}));
  // Play "b" got "games" from its fallback member.
  EXPECT_EQ(built.Index.Vezed[1].Category, "games");
  EXPECT_EQ(built.Index.Vezed[3].Category, "not-a-category");
  // Apart from the counts at positions 0 (games) and 4 (media), the table matches categoryTable
  // exactly, names and icons included.
  EXPECT_EQ(built.Index.Categories, [] {
    auto table = syncer::categoryTable();
    table[0].Count = 2;
    table[4].Count = 1;
    return table;
  }());
}

TEST_F(IndexBuild, UnlistedFoldersThatDescribeThemselvesStayAsRemoved) {
  localState ready;
  ready.SHA256 = "kept";
  ready.FirmwareSize = 4;
  ready.Avatar = "avatars/z.png";
  ready.Assets = {{"cover.png", "u"}};
  // 4 bytes on disk match the recorded size and there is a recorded digest, so zeta stays ready
  // after the site drops it.
  folder("zeta", listed("zeta", {{"id", 26}, {"categoryKey", "media"}}), ready, 4);
  // No firmware is listed and nothing is recorded, so beta is kept but can never be ready.
  folder("beta", listed("beta", {{"id", 2}, {"firmware", nullptr}}), localState{});
  // A listed play that also has a folder is never removed.
  folder("listed", listed("listed", {{"id", 9}}), localState{});
  // Left out: upper case, a plain file, no metadata, a slug that differs from the folder, a remote
  // part that does not decode, none at all, and a link to a play folder.
  folder("Upper", listed("Upper"), localState{});
  put(root / "vovud/plainfile", listed("plainfile"));
  put(root / "vovud/no-meta/firmware.bin", "ffff");
  folder("mismatch", listed("other-slug"), localState{});
  // "id" is not a number, so the remote part fails to decode and the folder is skipped.
  folder("bad-remote", R"({"id":"not a number","slug":"bad-remote"})", localState{});
  folder("null-remote", std::nullopt, localState{});
  put(root / "elsewhere/linked/meta.json", syncer::encodeMeta({listed("linked"), localState{}}));
  // A link inside vovud pointing to a folder that does hold a valid record. It is still left out,
  // like a linked play folder in the readiness test.
  std::filesystem::create_symlink(root / "elsewhere/linked", root / "vovud/linked");

  // Only "listed" and "first" are on the site. Every other planted folder is either removed or
  // skipped.
  auto built = build({listed("listed", {{"id", 9}}), listed("first", {{"id", 1}})});
  std::vector<std::string> order;
  for (const auto& p : built.Index.Vezed) order.push_back(p.Slug + (p.Removed ? " (removed)" : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"listed", "first", "beta (removed)", "zeta (removed)"}))
      << "listed plays in listing order, then removed ones in folder name order";
  // Removed counts only the two folders kept as removed, not the skipped ones.
  EXPECT_EQ(built.Removed, 2);

  const auto& zeta = built.Index.Vezed[3];
  EXPECT_TRUE(zeta.Ready) << "its firmware is still on disk";
  // Its stored listing names firmware, yet a removed play is not offered for download.
  EXPECT_FALSE(zeta.Downloadable);
  EXPECT_EQ(zeta.Firmware, (library::Firmware{4, "kept", "esp-merged-0x0"}));
  EXPECT_EQ(zeta.Cover, "vovud/zeta/cover.png");
  EXPECT_EQ(zeta.Author.Avatar, "avatars/z.png");
  EXPECT_EQ(zeta.ID, 26);
  // beta has no recorded digest.
  EXPECT_FALSE(built.Index.Vezed[2].Ready);
  // games counts 2 from the two listed plays. zeta's "media" adds nothing, because it is removed.
  for (const auto& c : built.Index.Categories) {
    EXPECT_EQ(c.Count, c.Key == "games" ? 2 : 0) << c.Key << ": removed plays are counted nowhere";
  }
}

// What a sync writes stays within what the index reads back, whatever the metadata files record
// and however many plays the site has dropped: the first gallery pictures in gallery order, and
// the listed plays with as many removed ones as there is room for.
TEST_F(IndexBuild, TheIndexWrittenStaysWithinTheBoundsItIsReadWith) {
  localState many;
  // Two more gallery pictures than the index keeps, numbered from 0.
  for (size_t n = 0; n < library::kMaxIndexGallery + 2; n++) {
    many.Assets["gallery/" + std::to_string(n) + ".png"] = "https://x/" + std::to_string(n);
  }
  folder("gone-0", listed("gone-0", {{"id", 30}}), many);
  folder("gone-1", listed("gone-1", {{"id", 31}}), localState{});
  folder("gone-2", listed("gone-2", {{"id", 32}}), localState{});
  std::vector<remotePlay> plays = {decode(listed("a", {{"id", 1}})), decode(listed("b", {{"id", 2}}))};
  // The last argument leaves room for 3 plays: the two listed ones plus one removed one. The
  // record "many" is passed for the listed play "a", and gone-0 holds it in its own folder.
  auto built = syncer::buildIndex(root.str(), plays, {{"a", many}}, syncer::listResponse{}, true, {}, {},
                                  "https://example.test", 3);
  std::vector<std::string> order;
  for (const auto& p : built.Index.Vezed) order.push_back(p.Slug);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "gone-0"})) << "the listed plays, then removed ones while there is room";
  // Only the removed play that fit is counted. gone-1 and gone-2 are dropped, not counted.
  EXPECT_EQ(built.Removed, 1);
  // Checks both the listed play "a" and the removed gone-0, since each was given more pictures
  // than the limit.
  for (size_t k : {size_t{0}, size_t{2}}) {
    const auto& gallery = built.Index.Vezed[k].Gallery;
    ASSERT_EQ(gallery.size(), library::kMaxIndexGallery) << built.Index.Vezed[k].Slug;
    EXPECT_EQ(gallery.front(), "vovud/" + built.Index.Vezed[k].Slug + "/gallery/0.png");
    // The lowest numbers are kept in numeric order, and the pictures past the limit are dropped.
    EXPECT_EQ(gallery.back(), "vovud/" + built.Index.Vezed[k].Slug + "/gallery/127.png");
  }
  // The index is saved and loaded back, which shows that what buildIndex writes passes the bounds
  // LoadIndex reads with.
  ASSERT_TRUE(lib().SaveIndex(built.Index).has_value());
  auto back = lib().LoadIndex();
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, built.Index);
}

TEST_F(IndexBuild, EmptyListingAndLibrary) {
  // With no vovud folder and with an empty one, the result is the same.
  for (bool withFolder : {false, true}) {
    if (withFolder) std::filesystem::create_directories(root / "vovud");
    auto built = build({});
    EXPECT_TRUE(built.Index.Vezed.empty());
    EXPECT_EQ(built.Removed, 0);
    // The category table is there even with nothing listed.
    ASSERT_EQ(built.Index.Categories.size(), 7u);
    for (const auto& c : built.Index.Categories) EXPECT_EQ(c.Count, 0);
  }
}

TEST_F(IndexBuild, HeaderMembers) {
  syncer::listResponse first;
  first.Taxonomy = "tax-9";
  library::Topic topic{"new", "new-tag", {"新", "New"}, {3, 1}};
  auto before = util::Time::Now();
  // false becomes Complete, and the topics, recommendations and origin are copied into the index
  // unchanged.
  auto built = syncer::buildIndex(root.str(), {}, {}, first, false, {topic}, {5, 4}, "https://origin.test");
  auto after = util::Time::Now();
  const auto& index = built.Index;
  EXPECT_EQ(index.Version, 0) << "left to SaveIndex";
  EXPECT_EQ(index.Origin, "https://origin.test");
  EXPECT_FALSE(index.Complete);
  EXPECT_EQ(index.Taxonomy, "tax-9");
  EXPECT_EQ(index.Topics, std::vector<library::Topic>{topic});
  EXPECT_EQ(index.Recommendations, (std::vector<int64_t>{5, 4}));
  // SyncedAt is taken during buildIndex, so it falls between the two readings.
  EXPECT_GE(index.SyncedAt.Point(), before.Point());
  EXPECT_LE(index.SyncedAt.Point(), after.Point());
}

TEST_F(IndexBuild, WrittenDocument) {
  // "tags" null gives [], "updatedAt" null is left out, no metadata leaves the pictures out; a
  // removed play carries "removed" and its avatar.
  localState gone;
  gone.Avatar = "avatars/b.png";
  gone.Assets = {{"thumb.png", "u"}, {"gallery/1.png", "u"}};
  // No firmware file and no recorded digest, so "old" is written with "ready": false. The only
  // pictures it records are a thumb and one gallery picture.
  folder("old", listed("old", {{"id", 2}, {"categoryKey", "learning"}, {"tags", {"x"}}, {"downloads", 3}}), gone);
  auto built = build({listed("new", {{"tags", nullptr}, {"updatedAt", nullptr}, {"author", "Bo"}})});
  // A fixed time makes the written text comparable. A half second is written as ".5".
  built.Index.SyncedAt = util::ParseRFC3339("2026-03-04T05:06:07.5Z").value();
  ASSERT_TRUE(lib().SaveIndex(built.Index).has_value());
  EXPECT_EQ(movetest::Slurp(lib().IndexPath()), R"({
  "version": 1,
  "origin": "https://example.test",
  "syncedAt": "2026-03-04T05:06:07.5Z",
  "complete": true,
  "taxonomy": "tax-3",
  "categories": [
    {
      "key": "games",
      "icon": "✦",
      "name": {
        "zh": "游戏与互动",
        "en": "Games \u0026 Interaction"
      },
      "count": 1
    },
    {
      "key": "productivity",
      "icon": "ϟ",
      "name": {
        "zh": "效率与工具",
        "en": "Productivity \u0026 Tools"
      },
      "count": 0
    },
    {
      "key": "information",
      "icon": "▤",
      "name": {
        "zh": "信息与展示",
        "en": "Information \u0026 Display"
      },
      "count": 0
    },
    {
      "key": "learning",
      "icon": "◇",
      "name": {
        "zh": "学习与创作",
        "en": "Learning \u0026 Creation"
      },
      "count": 0
    },
    {
      "key": "media",
      "icon": "♪",
      "name": {
        "zh": "音乐与影像",
        "en": "Music \u0026 Visuals"
      },
      "count": 0
    },
    {
      "key": "social",
      "icon": "◉",
      "name": {
        "zh": "活动与社交",
        "en": "Events \u0026 Social"
      },
      "count": 0
    },
    {
      "key": "developer",
      "icon": "⌘",
      "name": {
        "zh": "开发者实验",
        "en": "Developer Experiments"
      },
      "count": 0
    }
  ],
  "topics": [],
  "recommendations": [],
  "vovud": [
    {
      "id": 1,
      "slug": "new",
      "source": "community",
      "revisionId": 4,
      "title": {
        "zh": "标题 new",
        "en": "Title new"
      },
      "description": {
        "zh": "描述",
        "en": "Description"
      },
      "instructions": {
        "zh": "玩法",
        "en": "How to play"
      },
      "changelog": {
        "zh": "更新",
        "en": "Changes"
      },
      "category": "games",
      "tags": [],
      "mustPlay": false,
      "multiDevice": false,
      "childFriendly": false,
      "official": false,
      "author": {
        "name": "Bo"
      },
      "publishedAt": "2026-01-02T03:04:05Z",
      "downloads": 10,
      "hearts": 0,
      "favorites": 0,
      "comments": 0,
      "views": 0,
      "gallery": [],
      "firmware": {
        "size": 8,
        "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "format": ""
      },
      "ready": false,
      "downloadable": true
    },
    {
      "id": 2,
      "slug": "old",
      "source": "community",
      "revisionId": 4,
      "title": {
        "zh": "标题 old",
        "en": "Title old"
      },
      "description": {
        "zh": "描述",
        "en": "Description"
      },
      "instructions": {
        "zh": "玩法",
        "en": "How to play"
      },
      "changelog": {
        "zh": "更新",
        "en": "Changes"
      },
      "category": "learning",
      "tags": [
        "x"
      ],
      "mustPlay": false,
      "multiDevice": false,
      "childFriendly": false,
      "official": false,
      "author": {
        "name": "Ann",
        "avatar": "avatars/b.png"
      },
      "publishedAt": "2026-01-02T03:04:05Z",
      "downloads": 3,
      "hearts": 0,
      "favorites": 0,
      "comments": 0,
      "views": 0,
      "thumb": "vovud/old/thumb.png",
      "gallery": [
        "vovud/old/gallery/1.png"
      ],
      "firmware": {
        "size": 8,
        "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "format": ""
      },
      "ready": false,
      "downloadable": false,
      "removed": true
    }
  ]
})");
}

}  // namespace

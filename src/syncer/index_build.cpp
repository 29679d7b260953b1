#include "syncer/index_build.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "library/library.h"
#include "platform/list_folder.h"
#include "syncer/assets.h"
#include "syncer/firmware_rules.h"
#include "syncer/fw_queue.h"
#include "syncer/site/client.h"
#include "util/log.h"

namespace syncer {

// Whatever a sync takes from the site stays within what the index reads back: the listing's
// tags as listed; the gallery pictures the library keeps; a topic for each discovery tag and tab,
// listing listed plays, each once; the recommendations; the listed plays themselves.
static_assert(kMaxPlayTags <= library::kMaxIndexTags);
static_assert(kMaxGalleryPictures <= library::kMaxIndexGallery);
static_assert(2 * kMaxDiscoveryEntries <= library::kMaxIndexTopics);
static_assert(static_cast<size_t>(kMaxListedPlays) <= library::kMaxIndexTopicIDs);
static_assert(kMaxRecommendations <= library::kMaxIndexRecommendations);
static_assert(static_cast<size_t>(kMaxListedPlays) <= library::kMaxIndexPlays);

namespace {

// The one firmware format the library holds: a merged image of the whole flash, written at 0.
constexpr const char* kMergedFormat = "esp-merged-0x0";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The play folder names below "vovud" in byte order: folders in their own right only, so a link
// never leads the index out of the library. An unreadable folder gives none.
std::vector<std::string> playFolders(const std::string& vovud) {
  std::vector<std::string> out;
  auto entries = platform::ListFolder(vovud, platform::AtLink::Follow);
  if (!entries) return out;
  for (auto& e : *entries) {
    if (e.folder) out.push_back(std::move(e.name));
  }
  return out;
}

}  // namespace

const std::vector<library::Category>& categoryTable() {
  static const std::vector<library::Category> table = {
      {"games", "\u2726", {"游戏与互动", "Games & Interaction"}, 0},
      {"productivity", "\u03DF", {"效率与工具", "Productivity & Tools"}, 0},
      {"information", "\u25A4", {"信息与展示", "Information & Display"}, 0},
      {"learning", "\u25C7", {"学习与创作", "Learning & Creation"}, 0},
      {"media", "\u266A", {"音乐与影像", "Music & Visuals"}, 0},
      {"social", "\u25C9", {"活动与社交", "Events & Social"}, 0},
      {"developer", "\u2318", {"开发者实验", "Developer Experiments"}, 0},
  };
  return table;
}

int64_t galleryIndex(std::string_view name) {
  if (startsWith(name, "gallery/")) name.remove_prefix(8);
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) name = name.substr(0, dot);
  if (startsWith(name, "+")) name.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (name.empty() || ec != std::errc() || end != name.data() + name.size()) return 0;
  return n;
}

library::Play normalize(const remotePlay& play, const localState& local, const std::string& root) {
  library::Play p;
  p.ID = play.ID;
  p.Slug = play.Slug;
  p.Source = play.Source;
  p.RevisionID = play.RevisionID;
  p.Title = play.Title;
  p.Description = play.Description;
  p.Instructions = play.Instructions;
  p.Changelog = play.Changelog;
  p.Category = !play.CategoryKey.empty() ? play.CategoryKey : play.Category;
  p.Tags = play.Tags;
  p.MustPlay = play.MustPlay;
  p.MultiDevice = play.MultiDevice;
  p.ChildFriendly = play.ChildFriendly;
  p.Official = play.IsOfficial;
  p.Author.Name = !play.Author.empty() ? play.Author : (play.AuthorProfile ? play.AuthorProfile->Name : "");
  p.Author.Avatar = local.Avatar;
  p.Author.Official = play.AuthorProfile && play.AuthorProfile->IsOfficial;
  p.PublishedAt = play.PublishedAt;
  p.UpdatedAt = play.UpdatedAt.value_or("");
  p.Downloads = play.Downloads;
  p.Hearts = play.Hearts;
  p.Favorites = play.Favorites;
  p.Views = play.Views;
  p.Comments = play.CommentCount;

  // Library-relative paths, always with "/", as the local server serves them.
  const std::string prefix = "vovud/" + play.Slug + "/";
  std::vector<std::string> gallery;
  for (const auto& [name, url] : local.Assets) {
    if (startsWith(name, "cover.")) {
      p.Cover = prefix + name;
    } else if (startsWith(name, "thumb.")) {
      p.Thumb = prefix + name;
    } else if (startsWith(name, "gallery/")) {
      gallery.push_back(name);
    }
  }
  std::stable_sort(gallery.begin(), gallery.end(),
                   [](const std::string& a, const std::string& b) { return galleryIndex(a) < galleryIndex(b); });
  // The library records at most ten; a metadata file it did not write may record any number.
  if (gallery.size() > library::kMaxIndexGallery) gallery.resize(library::kMaxIndexGallery);
  for (const auto& name : gallery) p.Gallery.push_back(prefix + name);

  // The recorded firmware counts while its file has the recorded size, whatever the listing now
  // names; otherwise the listing's is shown. Measured as the flash check measures it, so a play
  // shown ready is one the flash accepts.
  if (!local.SHA256.empty() && firmwareSize(library::Library{root}, play.Slug) == local.FirmwareSize) {
    p.Ready = true;
    p.Firmware = {local.FirmwareSize, local.SHA256, kMergedFormat};
  } else if (play.Firmware) {
    p.Firmware = {play.Firmware->Size, play.Firmware->SHA256, play.Firmware->Format};
  }
  // A firmware without a digest this system can check is never fetched, so it is not offered.
  p.Downloadable = fetchableFirmware(play);
  return p;
}

builtIndex buildIndex(const std::string& root, const std::vector<remotePlay>& plays,
                      const std::map<std::string, localState>& locals, const listResponse& first, bool complete,
                      std::vector<library::Topic> topics, std::vector<int64_t> recommendations,
                      const std::string& origin, size_t mostPlays) {
  const library::Library lib{root};
  builtIndex out;
  library::Index& index = out.Index;
  index.Origin = origin;
  index.SyncedAt = util::Time::Now();
  index.Complete = complete;
  index.Taxonomy = first.Taxonomy;
  index.Topics = std::move(topics);
  index.Recommendations = std::move(recommendations);

  static const localState kNone{};
  std::set<std::string, std::less<>> listed;
  std::map<std::string, int64_t, std::less<>> counts;
  for (const auto& play : plays) {
    listed.insert(play.Slug);
    auto local = locals.find(play.Slug);
    auto p = normalize(play, local != locals.end() ? local->second : kNone, root);
    counts[p.Category]++;
    index.Vezed.push_back(std::move(p));
  }

  // Plays the site no longer lists keep their folders and stay in the index, after the listed
  // ones; only a folder that describes itself as that very play counts.
  int64_t leftOut = 0;
  for (const auto& name : playFolders(lib.PlaysDir())) {
    if (listed.contains(name) || !library::ValidSlug(name)) continue;
    auto meta = readMeta(lib, name);
    if (!meta || !meta->Remote) continue;
    auto play = decodeRemotePlay(*meta->Remote);
    if (!play || play->Slug != name) continue;
    if (index.Vezed.size() >= mostPlays) {
      leftOut++;
      continue;
    }
    auto p = normalize(*play, meta->Local, root);
    p.Downloadable = false;
    p.Removed = true;
    index.Vezed.push_back(std::move(p));
    out.Removed++;
  }
  if (leftOut > 0) {
    util::Logf("index: {} plays the site no longer lists are left out: the index holds at most {} plays", leftOut,
               mostPlays);
  }

  for (auto category : categoryTable()) {
    auto count = counts.find(category.Key);
    category.Count = count != counts.end() ? count->second : 0;
    index.Categories.push_back(std::move(category));
  }
  return out;
}

}  // namespace syncer

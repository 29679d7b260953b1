#pragma once
// The community API as the system reads it: the listing response and the listed play.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/text.h"
#include "util/error.h"

namespace syncer {

struct remoteAuthor {
  std::string Name;
  bool IsOfficial = false;
  std::string AvatarURL;
};

struct remoteFirmware {
  bool Available = false;
  int64_t Size = 0;
  std::string SHA256;
  std::string URL;
  std::string Format;
};

// One play of a listing page.
struct remotePlay {
  int64_t ID = 0;
  std::string Slug;
  std::string Source;
  int64_t RevisionID = 0;
  library::Text Title;
  library::Text Description;
  library::Text Instructions;
  library::Text Changelog;
  std::string CategoryKey;
  std::string Category;
  std::vector<std::string> Tags;
  bool MustPlay = false;
  bool MultiDevice = false;
  bool ChildFriendly = false;
  bool IsOfficial = false;
  std::string Author;
  std::optional<remoteAuthor> AuthorProfile;
  std::string Image;
  std::string Thumbnail;
  std::vector<std::string> Images;
  std::string PublishedAt;
  std::optional<std::string> UpdatedAt;
  int64_t Downloads = 0;
  int64_t Hearts = 0;
  int64_t Favorites = 0;
  int64_t Views = 0;
  int64_t CommentCount = 0;
  std::string DownloadURL;
  std::optional<remoteFirmware> Firmware;
  // The play object's JSON text exactly as received; stored as the "remote" part of the
  // play's metadata file.
  std::string raw;
};

struct pagination {
  int64_t Total = 0;
  bool HasMore = false;
};

struct discoveryTag {
  std::string Key;
  library::Text Name;
  bool Enabled = false;
};

struct discoveryTab {
  std::string Key;
  library::Text Name;
  bool Enabled = false;
  bool Visible = false;
};

struct recommendation {
  int64_t ID = 0;
};

struct bootstrapInfo {
  std::vector<recommendation> Recommendations;
};

// The answer to a listing or bootstrap request.
struct listResponse {
  bool OK = false;
  std::vector<remotePlay> Vezed;
  pagination Pagination;
  std::vector<discoveryTag> DiscoveryTags;
  std::vector<discoveryTab> DiscoveryTabs;
  std::string Taxonomy;
  std::optional<bootstrapInfo> Bootstrap;
};

// Bounds of what one answer of the site may hold, each many times what a real catalog needs: a
// real play carries a handful of tags and at most ten gallery pictures (the library keeps ten), a
// real site a few discovery tags and tabs and a few recommendations. A page holds as many plays as
// a whole listing may. Past a bound the answer fails with ErrListingTooLarge.
inline constexpr size_t kMaxPlayTags = 256;
inline constexpr size_t kMaxPlayImages = 128;
inline constexpr size_t kMaxPagePlays = 10'000;
inline constexpr size_t kMaxDiscoveryEntries = 64;  // of the discovery tags, and of the tabs
inline constexpr size_t kMaxRecommendations = 1'000;

// What of a listing's plays is read: every member the program uses with each play's own text,
// the ids alone (a topic's list), or nothing (the bootstrap answer).
enum class PlayMembers { All, IDs, None };

// Decodes one JSON text holding a listing response as it is read, keeping only the members the
// program uses: members by key, unknown keys ignored, a missing or null member zero, a member of
// another type refused, an integer member only a whole number in range, nesting deeper than
// util::kMaxJSONDepth refused. No JSON tree is built. With PlayMembers::All every listed play
// keeps its own bytes of the text in raw. A play that does not decode fails the whole text.
util::Result<listResponse> decodeListResponse(std::string_view text, PlayMembers members = PlayMembers::All);

// Decodes one play object (a "remote" part kept in a metadata file) the same way; raw is the
// text given.
util::Result<remotePlay> decodeRemotePlay(std::string_view text);

}  // namespace syncer

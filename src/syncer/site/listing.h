#pragma once
// The community API as the system reads it: the listing response and the listed play.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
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
  std::map<std::string, int64_t> CategoryCounts;
  std::vector<discoveryTag> DiscoveryTags;
  std::vector<discoveryTab> DiscoveryTabs;
  std::string Taxonomy;
  std::optional<bootstrapInfo> Bootstrap;
};

// Members are read by key: unknown keys are ignored, a missing or null member stays zero, a
// member of another type fails. These leave remotePlay::raw alone.
void from_json(const nlohmann::json& j, remoteAuthor& a);
void from_json(const nlohmann::json& j, remoteFirmware& f);
void from_json(const nlohmann::json& j, remotePlay& p);
void from_json(const nlohmann::json& j, pagination& p);
void from_json(const nlohmann::json& j, discoveryTag& t);
void from_json(const nlohmann::json& j, discoveryTab& t);
void from_json(const nlohmann::json& j, recommendation& r);
void from_json(const nlohmann::json& j, bootstrapInfo& b);
void from_json(const nlohmann::json& j, listResponse& r);

// Decodes one JSON text holding a listing response; every listed play keeps its own bytes of
// the text in raw. A play that does not decode fails the whole text.
util::Result<listResponse> decodeListResponse(std::string_view text);

// Decodes one play object (a "remote" part kept in a metadata file); raw is the text given.
util::Result<remotePlay> decodeRemotePlay(std::string_view text);

}  // namespace syncer

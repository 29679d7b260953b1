#include "syncer/site/listing.h"

#include "syncer/site/json_scan.h"
#include "util/json.h"

namespace syncer {

namespace {

// A member that may be absent, null or a value; absent and null both give nothing. (Every
// record below reads a plain member first, which refuses a text that is not an object.)
template <class T>
void optionalMember(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  out.reset();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  T v{};
  it->get_to(v);
  out = std::move(v);
}

}  // namespace

void from_json(const nlohmann::json& j, remoteAuthor& a) {
  util::Member(j, "name", a.Name);
  util::Member(j, "isOfficial", a.IsOfficial);
  util::Member(j, "avatarUrl", a.AvatarURL);
}

void from_json(const nlohmann::json& j, remoteFirmware& f) {
  util::Member(j, "available", f.Available);
  util::Member(j, "size", f.Size);
  util::Member(j, "sha256", f.SHA256);
  util::Member(j, "url", f.URL);
  util::Member(j, "format", f.Format);
}

void from_json(const nlohmann::json& j, remotePlay& p) {
  util::Member(j, "id", p.ID);
  util::Member(j, "slug", p.Slug);
  util::Member(j, "source", p.Source);
  util::Member(j, "revisionId", p.RevisionID);
  util::Member(j, "title", p.Title);
  util::Member(j, "description", p.Description);
  util::Member(j, "instructions", p.Instructions);
  util::Member(j, "changelog", p.Changelog);
  util::Member(j, "categoryKey", p.CategoryKey);
  util::Member(j, "category", p.Category);
  util::Member(j, "tags", p.Tags);
  util::Member(j, "mustPlay", p.MustPlay);
  util::Member(j, "multiDevice", p.MultiDevice);
  util::Member(j, "childFriendly", p.ChildFriendly);
  util::Member(j, "isOfficial", p.IsOfficial);
  util::Member(j, "author", p.Author);
  optionalMember(j, "authorProfile", p.AuthorProfile);
  util::Member(j, "image", p.Image);
  util::Member(j, "thumbnail", p.Thumbnail);
  util::Member(j, "images", p.Images);
  util::Member(j, "publishedAt", p.PublishedAt);
  optionalMember(j, "updatedAt", p.UpdatedAt);
  util::Member(j, "downloads", p.Downloads);
  util::Member(j, "hearts", p.Hearts);
  util::Member(j, "favorites", p.Favorites);
  util::Member(j, "views", p.Views);
  util::Member(j, "commentCount", p.CommentCount);
  util::Member(j, "downloadUrl", p.DownloadURL);
  optionalMember(j, "firmware", p.Firmware);
}

void from_json(const nlohmann::json& j, pagination& p) {
  util::Member(j, "total", p.Total);
  util::Member(j, "hasMore", p.HasMore);
}

void from_json(const nlohmann::json& j, discoveryTag& t) {
  util::Member(j, "key", t.Key);
  util::Member(j, "name", t.Name);
  util::Member(j, "enabled", t.Enabled);
}

void from_json(const nlohmann::json& j, discoveryTab& t) {
  util::Member(j, "key", t.Key);
  util::Member(j, "name", t.Name);
  util::Member(j, "enabled", t.Enabled);
  util::Member(j, "visible", t.Visible);
}

void from_json(const nlohmann::json& j, recommendation& r) { util::Member(j, "id", r.ID); }

void from_json(const nlohmann::json& j, bootstrapInfo& b) { util::Member(j, "recommendations", b.Recommendations); }

void from_json(const nlohmann::json& j, listResponse& r) {
  util::Member(j, "ok", r.OK);
  util::Member(j, "vovud", r.Vezed);
  util::Member(j, "pagination", r.Pagination);
  util::Member(j, "categoryCounts", r.CategoryCounts);
  util::Member(j, "discoveryTags", r.DiscoveryTags);
  util::Member(j, "discoveryTabs", r.DiscoveryTabs);
  util::Member(j, "taxonomyVersion", r.Taxonomy);
  optionalMember(j, "bootstrap", r.Bootstrap);
}

util::Result<listResponse> decodeListResponse(std::string_view text) {
  auto r = TRY(util::Decode<listResponse>(text));
  if (r.Vezed.empty()) return r;
  auto elements = arrayMemberElements(text, "vovud");
  if (!elements || elements->size() != r.Vezed.size()) {
    return util::Fail(util::Error::New("listing: the plays' own text could not be found"));
  }
  for (size_t i = 0; i < r.Vezed.size(); i++) r.Vezed[i].raw = std::string((*elements)[i]);
  return r;
}

util::Result<remotePlay> decodeRemotePlay(std::string_view text) {
  auto p = TRY(util::Decode<remotePlay>(text));
  p.raw = std::string(text);
  return p;
}

}  // namespace syncer

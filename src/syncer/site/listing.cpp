/*
 * Decodes the community site's listing answers and single plays by giving util::ReadJSON a set of
 * members functions, one per kind of JSON object, each mapping a key to the field it fills or to a
 * skip. responseMembersFor turns the PlayMembers choice into one template instantiation, so the
 * play members that are read shrink to the id alone or to none. After a full decode, each play's
 * own text is found again with arrayMemberElements and stored in raw. The count of those texts
 * must match the decoded plays, or the whole answer fails.
 */
#include "syncer/site/listing.h"

#include <string>

#include "syncer/site/errors.h"
#include "syncer/site/json_scan.h"
#include "util/json_reader.h"

namespace syncer {

namespace {

using util::Field;
using util::JSONSlot;
using util::List;
using util::Record;

// The reader calls each members function with a key as it meets it. An unknown key gets JSONSkip,
// so its value is read past and nothing is stored.
JSONSlot paginationMembers(pagination& p, const std::string& k) {
  if (k == "total") return Field(p.Total);
  if (k == "hasMore") return Field(p.HasMore);
  return util::JSONSkip{};
}

JSONSlot authorMembers(remoteAuthor& a, const std::string& k) {
  if (k == "name") return Field(a.Name);
  if (k == "isOfficial") return Field(a.IsOfficial);
  if (k == "avatarUrl") return Field(a.AvatarURL);
  return util::JSONSkip{};
}

JSONSlot firmwareMembers(remoteFirmware& f, const std::string& k) {
  if (k == "available") return Field(f.Available);
  if (k == "size") return Field(f.Size);
  if (k == "sha256") return Field(f.SHA256);
  if (k == "url") return Field(f.URL);
  if (k == "format") return Field(f.Format);
  return util::JSONSkip{};
}

JSONSlot tagMembers(discoveryTag& t, const std::string& k) {
  if (k == "key") return Field(t.Key);
  if (k == "name") return Record(t.Name, library::TextMembers);
  if (k == "enabled") return Field(t.Enabled);
  return util::JSONSkip{};
}

JSONSlot tabMembers(discoveryTab& t, const std::string& k) {
  if (k == "key") return Field(t.Key);
  if (k == "name") return Record(t.Name, library::TextMembers);
  if (k == "enabled") return Field(t.Enabled);
  if (k == "visible") return Field(t.Visible);
  return util::JSONSkip{};
}

JSONSlot recommendationMembers(recommendation& r, const std::string& k) {
  if (k == "id") return Field(r.ID);
  return util::JSONSkip{};
}

JSONSlot bootstrapMembers(bootstrapInfo& b, const std::string& k) {
  if (k == "recommendations") {
    // Past kMaxRecommendations entries the list fails with this message, filled with the bound;
    // reading() marks such a failure as a size failure.
    return List(b.Recommendations, kMaxRecommendations, "more than {} recommendations", recommendationMembers);
  }
  return util::JSONSkip{};
}

// A play's members: every one the program uses, or its id alone.
template <PlayMembers members>
JSONSlot playMembers(remotePlay& p, const std::string& k) {
  if (k == "id") return Field(p.ID);
  // members is a template argument, so with PlayMembers::IDs every key but the id is skipped and a
  // topic's list builds no strings, texts or lists.
  if (members == PlayMembers::IDs) return util::JSONSkip{};
  if (k == "slug") return Field(p.Slug);
  if (k == "source") return Field(p.Source);
  if (k == "revisionId") return Field(p.RevisionID);
  if (k == "title") return Record(p.Title, library::TextMembers);
  if (k == "description") return Record(p.Description, library::TextMembers);
  if (k == "instructions") return Record(p.Instructions, library::TextMembers);
  if (k == "changelog") return Record(p.Changelog, library::TextMembers);
  if (k == "categoryKey") return Field(p.CategoryKey);
  if (k == "category") return Field(p.Category);
  // Tags and Images are lists of plain values with no members function; past their bound the whole
  // answer fails.
  if (k == "tags") return List(p.Tags, kMaxPlayTags, "a play with more than {} tags");
  if (k == "mustPlay") return Field(p.MustPlay);
  if (k == "multiDevice") return Field(p.MultiDevice);
  if (k == "childFriendly") return Field(p.ChildFriendly);
  if (k == "isOfficial") return Field(p.IsOfficial);
  // author is read as a plain string, while the authorProfile object goes into the optional
  // AuthorProfile.
  if (k == "author") return Field(p.Author);
  if (k == "authorProfile") return Record(p.AuthorProfile, authorMembers);
  if (k == "image") return Field(p.Image);
  if (k == "thumbnail") return Field(p.Thumbnail);
  if (k == "images") return List(p.Images, kMaxPlayImages, "a play with more than {} gallery pictures");
  if (k == "publishedAt") return Field(p.PublishedAt);
  if (k == "updatedAt") return Field(p.UpdatedAt);
  if (k == "downloads") return Field(p.Downloads);
  if (k == "hearts") return Field(p.Hearts);
  if (k == "favorites") return Field(p.Favorites);
  if (k == "views") return Field(p.Views);
  if (k == "commentCount") return Field(p.CommentCount);
  if (k == "downloadUrl") return Field(p.DownloadURL);
  if (k == "firmware") return Record(p.Firmware, firmwareMembers);
  return util::JSONSkip{};
}

// The answer's members, with its plays read as members says.
template <PlayMembers members>
JSONSlot responseMembers(listResponse& r, const std::string& k) {
  if (k == "ok") return Field(r.OK);
  if (k == "vovud") {
    // With PlayMembers::None the plays' array is skipped unread and Vezed is cleared, so the
    // answer comes back with no plays.
    if (members == PlayMembers::None) {
      r.Vezed.clear();
      return util::JSONSkip{};
    }
    return List(r.Vezed, kMaxPagePlays, "a page of more than {} plays", playMembers<members>);
  }
  if (k == "pagination") return Record(r.Pagination, paginationMembers);
  if (k == "discoveryTags") return List(r.DiscoveryTags, kMaxDiscoveryEntries, "more than {} discovery tags", tagMembers);
  if (k == "discoveryTabs") return List(r.DiscoveryTabs, kMaxDiscoveryEntries, "more than {} discovery tabs", tabMembers);
  if (k == "taxonomyVersion") return Field(r.Taxonomy);
  if (k == "bootstrap") return Record(r.Bootstrap, bootstrapMembers);
  return util::JSONSkip{};
}

// Maps the runtime choice onto one of three instantiations; All is also the result for any value
// outside the three cases.
util::JSONMembersOf<listResponse> responseMembersFor(PlayMembers members) {
  switch (members) {
    case PlayMembers::IDs:
      return responseMembers<PlayMembers::IDs>;
    case PlayMembers::None:
      return responseMembers<PlayMembers::None>;
    case PlayMembers::All:
      break;
  }
  return responseMembers<PlayMembers::All>;
}

// A failure the answer's size caused, not its form, is marked so.
util::JSONReading reading(const char* document) {
  // tooLarge ties failures at a bound to ErrListingTooLarge, apart from failures of form.
  return {.document = document, .overBound = "the community site listed ", .tooLarge = &ErrListingTooLarge};
}

}  // namespace

util::Result<listResponse> decodeListResponse(std::string_view text, PlayMembers members) {
  listResponse r;
  // TRY returns the reader's error at once: a refused member or a passed bound fails the whole
  // text.
  TRY(util::ReadJSON(text, util::Object(r, responseMembersFor(members)), reading("the answer")));
  // raw is filled only with PlayMembers::All and only when there are plays; other modes return as
  // decoded.
  if (r.Vezed.empty() || members != PlayMembers::All) return r;
  // This second pass over the same text finds the last "vovud" member, the same one the reader
  // kept, so element i is the text of Vezed[i].
  auto elements = arrayMemberElements(text, "vovud");
  // If the counts differ, the two scans disagree on the array, so texts cannot be paired with
  // plays and the answer is refused.
  if (!elements || elements->size() != r.Vezed.size()) {
    return util::Fail(util::Error::New("listing: the plays' own text could not be found"));
  }
  // The views point into text, which the result outlives, so each one is copied.
  for (size_t i = 0; i < r.Vezed.size(); i++) r.Vezed[i].raw = std::string((*elements)[i]);
  return r;
}

util::Result<remotePlay> decodeRemotePlay(std::string_view text) {
  remotePlay p;
  TRY(util::ReadJSON(text, util::Object(p, playMembers<PlayMembers::All>), reading("the play")));
  // The whole given text becomes raw, the same thing decodeListResponse stores for a play it
  // lists.
  p.raw = std::string(text);
  return p;
}

}  // namespace syncer

// Reading the index document by its members, within its bounds.
#include <string>
#include <string_view>

#include "library/index.h"
#include "util/json_reader.h"

namespace library {

namespace {

using util::Field;
using util::JSONSkip;
using util::JSONSlot;
using util::List;
using util::Record;

// Each members function maps one JSON key to the slot its value is read into. Any other key gets
// JSONSkip, so it is walked through and not stored, and a member that never appears keeps the
// record's zero value.
JSONSlot categoryMembers(Category& c, const std::string& k) {
  if (k == "key") return Field(c.Key);
  if (k == "icon") return Field(c.Icon);
  if (k == "name") return Record(c.Name, TextMembers);
  if (k == "count") return Field(c.Count);
  return JSONSkip{};
}

JSONSlot topicMembers(Topic& t, const std::string& k) {
  if (k == "key") return Field(t.Key);
  if (k == "tag") return Field(t.Tag);
  if (k == "name") return Record(t.Name, TextMembers);
  // Plain play ids are read with no member function; the list is refused once it passes
  // kMaxIndexTopicIDs entries.
  if (k == "ids") return List(t.IDs, kMaxIndexTopicIDs, "a topic with more than {} play ids");
  return JSONSkip{};
}

JSONSlot authorMembers(Author& a, const std::string& k) {
  if (k == "name") return Field(a.Name);
  if (k == "avatar") return Field(a.Avatar);
  if (k == "official") return Field(a.Official);
  return JSONSkip{};
}

JSONSlot firmwareMembers(Firmware& f, const std::string& k) {
  if (k == "size") return Field(f.Size);
  if (k == "sha256") return Field(f.SHA256);
  if (k == "format") return Field(f.Format);
  return JSONSkip{};
}

// Keys are the camelCase names of the document. Tags and Gallery are bounded string lists, the
// four texts, the author and the firmware are nested records, and every other member is a single
// field.
JSONSlot playMembers(Play& p, const std::string& k) {
  if (k == "id") return Field(p.ID);
  if (k == "slug") return Field(p.Slug);
  if (k == "source") return Field(p.Source);
  if (k == "revisionId") return Field(p.RevisionID);
  if (k == "title") return Record(p.Title, TextMembers);
  if (k == "description") return Record(p.Description, TextMembers);
  if (k == "instructions") return Record(p.Instructions, TextMembers);
  if (k == "changelog") return Record(p.Changelog, TextMembers);
  if (k == "category") return Field(p.Category);
  if (k == "tags") return List(p.Tags, kMaxIndexTags, "a play with more than {} tags");
  if (k == "mustPlay") return Field(p.MustPlay);
  if (k == "multiDevice") return Field(p.MultiDevice);
  if (k == "childFriendly") return Field(p.ChildFriendly);
  if (k == "official") return Field(p.Official);
  if (k == "author") return Record(p.Author, authorMembers);
  if (k == "publishedAt") return Field(p.PublishedAt);
  if (k == "updatedAt") return Field(p.UpdatedAt);
  if (k == "downloads") return Field(p.Downloads);
  if (k == "hearts") return Field(p.Hearts);
  if (k == "favorites") return Field(p.Favorites);
  if (k == "comments") return Field(p.Comments);
  if (k == "views") return Field(p.Views);
  if (k == "cover") return Field(p.Cover);
  if (k == "thumb") return Field(p.Thumb);
  if (k == "gallery") return List(p.Gallery, kMaxIndexGallery, "a play with more than {} gallery pictures");
  if (k == "firmware") return Record(p.Firmware, firmwareMembers);
  if (k == "ready") return Field(p.Ready);
  if (k == "downloadable") return Field(p.Downloadable);
  if (k == "removed") return Field(p.Removed);
  return JSONSkip{};
}

// Used by both the keeping and the dropping branch, so an over-long play list is refused with the
// same message either way.
constexpr const char* kTooManyPlays = "more than {} plays";

// The document, and the one record every play is read into when the plays are not kept.
struct Document {
  Index index;
  // Reused for every play when plays are dropped, so memory stays at one play however many are
  // read.
  Play dropped;
};

// Instantiated once per Plays value and picked at run time by DecodeIndex. With if constexpr, the
// Keep instantiation returns before it reaches the dropping code.
template <Plays kept>
JSONSlot documentMembers(Document& d, const std::string& k) {
  Index& i = d.index;
  if (k == "version") return Field(i.Version);
  if (k == "origin") return Field(i.Origin);
  if (k == "syncedAt") return Field(i.SyncedAt);
  if (k == "complete") return Field(i.Complete);
  if (k == "taxonomy") return Field(i.Taxonomy);
  if (k == "categories") return List(i.Categories, kMaxIndexCategories, "more than {} categories", categoryMembers);
  if (k == "topics") return List(i.Topics, kMaxIndexTopics, "more than {} topics", topicMembers);
  if (k == "recommendations") return List(i.Recommendations, kMaxIndexRecommendations, "more than {} recommendations");
  if (k == "skipped") return Field(i.Skipped);
  if (k == "vovud") {
    if constexpr (kept == Plays::Keep) return List(i.Vezed, kMaxIndexPlays, kTooManyPlays, playMembers);
    // Leaves the index with no plays in Drop mode.
    i.Vezed.clear();
    // The factory runs once per element and resets dropped to a fresh Play first, so a member
    // missing from one play does not keep the previous play's value. The bound still counts
    // elements, so more than kMaxIndexPlays plays is refused even when none are kept.
    return util::JSONList{[&d] {
                            d.dropped = Play{};
                            return JSONSlot(util::Object(d.dropped, playMembers));
                          },
                          kMaxIndexPlays, kTooManyPlays, {}};
  }
  return JSONSkip{};
}

}  // namespace

// The version is not checked here: Library::LoadIndex refuses any version but kIndexVersion after
// decoding. On a parse or bound failure, TRY returns that error and no partial index is given
// back.
util::Result<Index> DecodeIndex(std::string_view text, Plays kept) {
  Document d;
  const util::JSONReading how{.document = "the library index", .overBound = "the library index holds "};
  TRY(util::ReadJSON(text,
                     util::Object(d, kept == Plays::Keep ? documentMembers<Plays::Keep> : documentMembers<Plays::Drop>),
                     how));
  // Moved out of the local Document so the plays are not copied.
  return std::move(d.index);
}

}  // namespace library

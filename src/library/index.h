#pragma once
// The library index document "index.json": every play with its texts, counters and the library's
// own state of it. Members are written in declaration order; empty optional members are left out;
// lists are never null. Reading ignores unknown keys, gives zero values for missing ones and reads
// a null list as empty; no list may pass its bound below.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/text.h"
#include "util/error.h"
#include "util/time.h"

namespace library {

// The one format version this program reads and writes.
inline constexpr int64_t kIndexVersion = 1;

struct Category {
  std::string Key;
  std::string Icon;  // one character
  Text Name;
  int64_t Count = 0;  // listed plays of this category, removed ones not counted
  bool operator==(const Category&) const = default;
};

struct Topic {
  std::string Key;
  std::string Tag;  // the site's tag that lists the topic
  Text Name;
  std::vector<int64_t> IDs;  // play ids in the site's order
  bool operator==(const Topic&) const = default;
};

struct Author {
  std::string Name;
  std::string Avatar;  // "avatars/" + file name; left out when empty
  bool Official = false;  // left out when false
  bool operator==(const Author&) const = default;
};

struct Firmware {
  int64_t Size = 0;
  std::string SHA256;  // hexadecimal
  std::string Format;  // "esp-merged-0x0": one image of the whole flash, written at offset 0
  bool operator==(const Firmware&) const = default;
};

struct Play {
  int64_t ID = 0;
  std::string Slug;
  std::string Source;
  int64_t RevisionID = 0;
  Text Title;
  Text Description;
  Text Instructions;
  Text Changelog;
  std::string Category;
  std::vector<std::string> Tags;
  bool MustPlay = false;
  bool MultiDevice = false;
  bool ChildFriendly = false;
  bool Official = false;
  library::Author Author;
  std::string PublishedAt;
  std::string UpdatedAt;  // left out when empty
  int64_t Downloads = 0;
  int64_t Hearts = 0;
  int64_t Favorites = 0;
  int64_t Comments = 0;
  int64_t Views = 0;
  std::string Cover;  // library-relative picture paths; left out when empty
  std::string Thumb;
  std::vector<std::string> Gallery;
  library::Firmware Firmware;
  bool Ready = false;         // the recorded firmware is in the library with its recorded size
  bool Downloadable = false;  // the site offers a firmware this program can flash
  bool Removed = false;       // no longer listed, still in the library; left out when false
  bool operator==(const Play&) const = default;
};

struct Index {
  int64_t Version = 0;
  std::string Origin;
  util::Time SyncedAt;  // written in UTC with Z
  bool Complete = false;
  std::string Taxonomy;  // left out when empty
  std::vector<Category> Categories;
  std::vector<Topic> Topics;
  std::vector<int64_t> Recommendations;
  // "skipped": plays of the site's listing that the library does not keep (a slug it cannot
  // name a folder with), so that the site's count of its plays can be told apart from a change;
  // left out when 0.
  int64_t Skipped = 0;
  std::vector<Play> Vezed;  // "vovud": listed plays in the site's order, then removed ones
  bool operator==(const Index&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Category& c);
void to_json(nlohmann::ordered_json& j, const Topic& t);
void to_json(nlohmann::ordered_json& j, const Author& a);
void to_json(nlohmann::ordered_json& j, const Firmware& f);
void to_json(nlohmann::ordered_json& j, const Play& p);
void to_json(nlohmann::ordered_json& j, const Index& i);

// Bounds of what an index may hold, each at least what a sync writes, so that every index the
// program writes reads back, and together a bound on what reading any index costs: a list of
// small elements costs many times its text.
// Plays: the whole listing a sync takes (10,000), and as many again that the site no longer lists.
inline constexpr size_t kMaxIndexPlays = 20'000;
// Tags of a play: as many as the listing may give one.
inline constexpr size_t kMaxIndexTags = 256;
// Gallery pictures of a play: the library keeps 10; as many as the listing may name.
inline constexpr size_t kMaxIndexGallery = 128;
// Categories: the table has 7 rows.
inline constexpr size_t kMaxIndexCategories = 64;
// Topics: one for each discovery tag and tab the listing may give (64 each).
inline constexpr size_t kMaxIndexTopics = 128;
// Play ids of a topic: each play of the index once.
inline constexpr size_t kMaxIndexTopicIDs = kMaxIndexPlays;
// Recommendations: as many as the listing may give.
inline constexpr size_t kMaxIndexRecommendations = 1'000;

// The cause of an index whose text would pass the size it may have.
inline constexpr util::Sentinel ErrIndexTooLarge{"the library index would be larger than the program reads back"};

// The index as JSON, exactly as Dump writes it with this indentation (compact when negative),
// built one play at a time: the whole index as one JSON tree would take many times the size of
// its text.
std::string EncodeIndex(const Index& i, int indent = -1);
// The same, or ErrIndexTooLarge as soon as the text passes limit bytes: no more of it is built.
util::Result<std::string> EncodeIndexWithin(const Index& i, int indent, size_t limit);

// What a decoded index does with its plays: keeps them, or drops each once it has been read and
// checked as a kept one would be (the rest of the document at a fraction of the memory).
enum class Plays { Keep, Drop };

// Reads an index straight into its records as the text is parsed (util::ReadJSON): no JSON tree is
// built, members nobody reads are walked through, nesting past util::kMaxJSONDepth and a list past
// its bound are refused.
util::Result<Index> DecodeIndex(std::string_view text, Plays plays = Plays::Keep);

}  // namespace library

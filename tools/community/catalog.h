#pragma once
// The simulated community catalog: plays generated from a seed and a size, one at a time and
// on demand, so thousands of plays cost no memory. The catalog moves through generations
// (each one gives some plays a new revision and firmware, renames some pictures, removes some
// plays and publishes new ones) and can publish extra plays at the front at any moment.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "community/images.h"

namespace community {

struct CatalogOptions {
  uint64_t seed = 1;
  int size = 120;                      // plays of generation 0
  int firmwarePercent = 100;           // share of plays that offer a firmware
  int64_t firmwareSize = 96 * 1024;    // bytes; each image is up to 4 KiB shorter
  int authors = 12;                    // author profiles (and avatars) shared among the plays
  int galleryPictures = 1;             // with cover and thumbnail
  // Oddities, each on every n-th play (0: never).
  int invalidSlugEvery = 0;            // a slug outside the slug rule
  int noFirmwareEvery = 0;             // "firmware" absent, null, not available or without url
  int otherFormatEvery = 0;            // a firmware format other than "esp-merged-0x0"
  int emptyImageEvery = 0;             // an empty entry first in "images"
  int offSitePictureEvery = 0;         // a cover on another host
  int hostileTextEvery = 0;            // title, description and author name made of markup and
                                       // script, and an "updatedAt" that is no date
  int longTitleEvery = 0;              // a long title of the kind real plays carry, in both languages
  int64_t titleBytes = 0;              // every title padded to at least this many bytes (0: as made)
  int64_t topicNameChars = 0;          // the first topic tab named with this many characters and
                                       // no break in them (0: as made)
  int64_t nestingDepth = 0;            // every play carries a member of arrays nested this deep
  int64_t playBytes = 0;               // every play's listed text padded to exactly this many bytes
                                       // with filler in its English description (0: as made)
  std::string shape;                   // a hostile listing within the listing's caps (empty: none):
                                       // "tags": the first play's tags are 15 M one-letter texts;
                                       // "junk": the first page carries 31 M zeros in a member
                                       // nobody reads; "topics": 2,000 topic tabs more, each
                                       // listing 10,000 play ids (from the first play's on)
};

// The sizes of the hostile shapes.
inline constexpr int64_t kShapeTags = 15'000'000;
inline constexpr int64_t kShapeZeros = 31'000'000;
inline constexpr int kShapeTopics = 2000;
inline constexpr int kShapeTopicIDs = 10'000;

// Where the catalog stands: its generation, the plays published on top of it, and two
// listing positions that traded places (the order changed), if any.
struct CatalogState {
  int generation = 0;
  int published = 0;
  int swapA = -1, swapB = -1;
};

struct PlayFirmware {
  bool available = true;
  bool present = true;   // false: no "firmware" member (or null)
  int64_t size = 0;
  std::string sha256;
  std::string url;
  std::string format;
  uint64_t seed = 0;     // of its bytes
};

// One play as the site lists it at one state.
struct Play {
  int index = 0;                 // 0.. in order of creation
  int64_t id = 0;
  std::string slug;
  int revision = 1;
  int64_t revisionId = 0;
  std::string category;          // the category the play belongs to ("" when none)
  std::vector<std::string> tags;
  bool mustPlay = false;
  int author = -1;               // index of its author profile, -1 without one
  std::string cover, thumbnail;  // URLs as listed
  std::vector<std::string> gallery;
  std::vector<std::string> picturePaths;  // the site paths it serves pictures at
  int64_t downloads = 0;
  PlayFirmware firmware;
  nlohmann::ordered_json json;   // the listed object
  std::string text;              // its JSON text in the listing
};

struct Author {
  std::string name;
  bool official = false;
  std::string avatarPath;  // site path
};

class Catalog {
 public:
  explicit Catalog(CatalogOptions options);

  const CatalogOptions& options() const { return options_; }

  // Plays that exist at a state: generation 0's, those published since (at the front,
  // newest first), minus the removed ones. The indices in listing order.
  std::vector<int> Listed(const CatalogState& s) const;
  // Whether the play at the index matches a topic tag ("must-play", "entry:<category>" or a
  // tag of its own).
  bool Matches(int index, const std::string& tag) const;
  // The category the play counts under ("" when none) and its download count.
  std::string CategoryOf(int index) const;
  int64_t Downloads(int index) const;

  // One play. origin is put in front of the URLs that the listing gives as absolute URLs.
  // Without `full` only the facts are there: no firmware digest, no JSON.
  Play PlayAt(int index, const CatalogState& s, const std::string& origin = "", bool full = true) const;
  // The play with this id at this state, if it is listed (facts only).
  std::optional<Play> ByID(int64_t id, const CatalogState& s) const;
  int64_t IDOf(int index) const { return 1000 + index; }

  Author AuthorAt(int index) const;
  std::vector<nlohmann::ordered_json> DiscoveryTags() const;
  std::vector<nlohmann::ordered_json> DiscoveryTabs() const;
  std::string Taxonomy(const CatalogState& s) const;

  // The firmware digest, computed once per image.
  std::string FirmwareSHA256(uint64_t seed, int64_t size) const;

 private:
  struct Traits {
    std::string categoryKey, categoryText, category;
    std::vector<std::string> tags;
    bool tagsNull = false;
    bool mustPlay = false;
    int64_t downloads = 0;
  };
  Traits traits(int index) const;
  int total(const CatalogState& s) const;
  bool removed(int index, int generation) const;

  CatalogOptions options_;
  mutable std::mutex digestMu_;
  mutable std::map<std::pair<uint64_t, int64_t>, std::string> digests_;
};

}  // namespace community

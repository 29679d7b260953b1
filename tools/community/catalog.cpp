/*
 * Builds a deterministic catalog of plays from options and a seed: each index is run through mix()
 * with a per-field salt to pick words, category, tags, downloads, author, pictures and firmware,
 * and PlayAt gathers these into a Play and, when asked for the full form, its listed JSON object
 * and text. A CatalogState moves the catalog along: each generation appends plays, drops some
 * original indexes and bumps revisions and picture versions, published adds further plays, and
 * Listed orders them newest first. Index residues and the option counters switch on irregular
 * shapes such as odd slugs, markup in text, nulls, absent keys, uppercase digests and oversized or
 * deeply nested text. Firmware digests are cached under a mutex because each one hashes a whole
 * generated image.
 */
#include "community/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include "community/firmware_image.h"
#include "community/mix.h"

namespace community {

namespace {

// One word in English and Chinese; titles use both forms, slugs only the English one.
struct Word {
  const char* en;
  const char* zh;
};

constexpr std::array<Word, 10> adjectives = {{{"Neon", "霓虹"}, {"Tiny", "迷你"}, {"Cosmic", "宇宙"},
                                               {"Lucky", "幸运"}, {"Pixel", "像素"}, {"Silent", "静谧"},
                                               {"Rapid", "疾速"}, {"Golden", "金色"}, {"Frosty", "冰霜"},
                                               {"Sunny", "晴朗"}}};
constexpr std::array<Word, 12> nouns = {{{"Snake", "贪吃蛇"}, {"Clock", "时钟"}, {"Garden", "花园"},
                                          {"Runner", "跑者"}, {"Puzzle", "拼图"}, {"Weather", "天气"},
                                          {"Drum", "鼓机"}, {"Pet", "宠物"}, {"Timer", "计时器"},
                                          {"Quiz", "问答"}, {"Maze", "迷宫"}, {"Aquarium", "水族箱"}}};

struct CategoryName {
  const char* key;
  const char* en;
};
// Category key and English name; traits picks one by mix(seed, i, 3) modulo the seven entries.
constexpr std::array<CategoryName, 7> categories = {{{"games", "Games & Interaction"},
                                                     {"productivity", "Productivity & Tools"},
                                                     {"information", "Information & Display"},
                                                     {"learning", "Learning & Creation"},
                                                     {"media", "Music & Visuals"},
                                                     {"social", "Events & Social"},
                                                     {"developer", "Developer Experiments"}}};

// A tag is kept when its own two-bit field of mix(seed, i, 4) is zero, so each tag appears for
// roughly a quarter of the indexes.
constexpr std::array<const char*, 8> tagPool = {"puzzle", "arcade", "clock", "weather",
                                                "music", "kids", "multiplayer", "retro"};

// The last ending carries a query, which pictureURL splits off so that it lands in the URL but not
// in the stored path.
constexpr std::array<const char*, 6> pictureEndings = {".png", ".jpg", ".webp", ".JPEG", "", ".png?w=320"};

// Picked by (i / invalidSlugEvery) % 5, so successive matching indexes cycle through these shapes.
constexpr const char* statesOfSlug[] = {"Upper-Case-{}", "with blank {}", "a..b-{}", "", "x/../y-{}"};

// Only A to Z are changed; bytes of multi-byte UTF-8 characters are at least 0x80 and pass through
// untouched.
std::string lowerASCII(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// 2024-01-01T00:00:00Z plus the given hours, as RFC 3339 text.
std::string timeText(int64_t hours) {
  using namespace std::chrono;
  // The offset is in whole hours, so minutes and seconds always print as 00; 25 hours lands one
  // day on, at hour 01.
  sys_seconds t = sys_days(year(2024) / January / 1) + std::chrono::hours(hours);
  auto day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss hms(t - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// ordered_json keeps insertion order, so zh is always written before en.
nlohmann::ordered_json text(const std::string& zh, const std::string& en) {
  nlohmann::ordered_json t;
  t["zh"] = zh;
  t["en"] = en;
  return t;
}

// True for the last index of each block of n; with n = 4 that is 3, 7, 11 and so on, and n of zero
// or less turns the shape off.
bool every(int index, int n) { return n > 0 && index % n == n - 1; }

}  // namespace

// Negative counts are clamped, and authors is kept at least 1 because PlayAt takes the author
// index modulo it.
Catalog::Catalog(CatalogOptions options) : options_(std::move(options)) {
  options_.size = std::max(options_.size, 0);
  options_.authors = std::max(options_.authors, 1);
  options_.galleryPictures = std::max(options_.galleryPictures, 0);
}

// Each generation adds size / 50 plays, but at least one; with size 120, generation 3 and one
// published play the total is 120 + 6 + 1 = 127.
int Catalog::total(const CatalogState& s) const {
  int perGeneration = std::max(1, options_.size / 50);
  return options_.size + s.generation * perGeneration + s.published;
}

// Only original indexes can be removed; since every generation up to the current one is checked, a
// removal is permanent, e.g. index 18 goes at generation 1 because 18 + 7 = 25.
bool Catalog::removed(int index, int generation) const {
  if (index >= options_.size) return false;
  for (int k = 1; k <= generation; k++) {
    if ((index + 7 * k) % 25 == 0) return true;
  }
  return false;
}

// Indexes past size are the added plays and come first, newest first; then the originals follow in
// ascending order without the removed ones.
std::vector<int> Catalog::Listed(const CatalogState& s) const {
  std::vector<int> out;
  int n = total(s);
  out.reserve(static_cast<size_t>(n));
  for (int i = n - 1; i >= options_.size; i--) out.push_back(i);
  for (int i = 0; i < options_.size; i++) {
    if (!removed(i, s.generation)) out.push_back(i);
  }
  // The swap acts on positions in the list, not on indexes, and is skipped when either position is
  // negative or past the end.
  auto a = static_cast<size_t>(s.swapA), b = static_cast<size_t>(s.swapB);
  if (s.swapA >= 0 && s.swapB >= 0 && a < out.size() && b < out.size()) std::swap(out[a], out[b]);
  return out;
}

// Index 5 modulo 13 clears the key and shows the raw key as text; otherwise index 8 modulo 17 gets
// the key misc with the English text kept. The category is the key when there is one, else the
// text.
Catalog::Traits Catalog::traits(int i) const {
  const uint64_t seed = options_.seed;
  Traits t;
  const auto& cat = categories[mix(seed, i, 3) % categories.size()];
  t.categoryKey = cat.key;
  t.categoryText = cat.en;
  if (i % 13 == 5) {
    t.categoryKey.clear();
    t.categoryText = cat.key;
  } else if (i % 17 == 8) {
    t.categoryKey = "misc";
  }
  t.category = t.categoryKey.empty() ? t.categoryText : t.categoryKey;
  t.mustPlay = i % 7 == 0;
  uint64_t tagBits = mix(seed, i, 4);
  for (size_t k = 0; k < tagPool.size(); k++) {
    if ((tagBits >> (2 * k)) % 4 == 0) t.tags.push_back(tagPool[k]);
  }
  if (t.mustPlay) t.tags.push_back("must-play");
  if (i % 6 == 2) t.tags.push_back("entry:starter");
  // A null tag list drops every tag, must-play and entry:starter included, while mustPlay itself
  // stays true.
  t.tagsNull = i % 23 == 7;
  if (t.tagsNull) t.tags.clear();
  // Must-play plays land in 50000 to 99999 and the rest in 0 to 49999, so every must-play play
  // outranks every other.
  t.downloads = static_cast<int64_t>(mix(seed, i, 6) % 50000) + (t.mustPlay ? 50000 : 0);
  return t;
}

// must-play matches through the flag even when the tag list was nulled, and an entry: tag matches
// the category, so entry:misc finds the indexes given that key; entry:starter can only match
// through the tag list.
bool Catalog::Matches(int index, const std::string& tag) const {
  Traits t = traits(index);
  if (tag == "must-play" && t.mustPlay) return true;
  if (tag.starts_with("entry:") && !t.category.empty() && tag.substr(6) == t.category) return true;
  return std::find(t.tags.begin(), t.tags.end(), tag) != t.tags.end();
}

std::string Catalog::CategoryOf(int index) const { return traits(index).category; }

int64_t Catalog::Downloads(int index) const { return traits(index).downloads; }

// The name's number keeps names distinct across the seven stems; only author 0 is official, and
// the avatar ending follows a % 3.
Author Catalog::AuthorAt(int a) const {
  static constexpr const char* names[] = {"Ovelio Team", "Lin Wei", "Ada", "小明", "Mika", "Jonas", "Sora"};
  Author out;
  out.name = fmt::format("{} {}", names[a % 7], a);
  out.official = a == 0;
  static constexpr const char* endings[] = {".png", ".jpg", ".webp"};
  // Every seventh avatar has a name outside the slug rule (a blank), which the library skips.
  std::string file = a % 7 == 6 ? fmt::format("Maker {}{}", a, endings[a % 3]) : fmt::format("Maker{}{}", a, endings[a % 3]);
  out.avatarPath = "/media/avatars/" + file;
  return out;
}

// The lock is not held while the image is hashed, so two threads missing at once may both compute
// it; emplace leaves an entry already stored in place.
std::string Catalog::FirmwareSHA256(uint64_t seed, int64_t size) const {
  {
    std::lock_guard g(digestMu_);
    if (auto it = digests_.find({seed, size}); it != digests_.end()) return it->second;
  }
  std::string digest = FirmwareImage(seed, size).sha256();
  std::lock_guard g(digestMu_);
  digests_.emplace(std::make_pair(seed, size), digest);
  return digest;
}

// With full false the play stops after the firmware fields, with no digest, JSON or text; ByID
// uses this lighter form.
Play Catalog::PlayAt(int i, const CatalogState& s, const std::string& origin, bool full) const {
  const uint64_t seed = options_.seed;
  Play p;
  p.index = i;
  p.id = IDOf(i);
  int g = s.generation;
  // One revision is added for each generation k up to the current one where (i + k) % 10 == 0;
  // index 7 gains one at k = 3.
  for (int k = 1; k <= g; k++) p.revision += (i + k) % 10 == 0;
  int pictureVersion = 0;
  // The picture version moves on its own schedule, changing the picture paths and URLs between
  // generations.
  for (int k = 1; k <= g; k++) pictureVersion += (i + 3 * k) % 10 == 1;
  p.revisionId = p.id * 100 + p.revision;

  const Word& adj = adjectives[mix(seed, i, 1) % adjectives.size()];
  const Word& noun = nouns[mix(seed, i, 2) % nouns.size()];
  p.slug = lowerASCII(fmt::format("{}-{}-{}", adj.en, noun.en, p.id));
  if (every(i, options_.invalidSlugEvery)) {
    // fmt::runtime is needed because the format string is chosen at run time.
    p.slug = fmt::format(fmt::runtime(statesOfSlug[(i / options_.invalidSlugEvery) % 5]), p.id);
  }
  std::string titleEn = fmt::format("{} {} {}", adj.en, noun.en, i);
  std::string titleZh = fmt::format("{}{} {}", adj.zh, noun.zh, i);
  if (i % 10 == 7) {
    // Quotes, brackets, a backslash and markup inside strings, for whoever scans the text.
    titleEn += R"( "beta" [v2] {x} C:\play <b>&)";
    titleZh += " 🎮「测试」";
  }

  const bool hostile = every(i, options_.hostileTextEvery);
  if (hostile) {
    titleEn = fmt::format(R"(<img src=x onerror="window.pwned=1">Hostile {} <script>window.pwned=2</script>)", i);
    titleZh = fmt::format(R"(<b onmouseover="window.pwned=3">恶意</b>标题 {} "'&amp;)", i);
  }

  // Checked after the hostile titles, so a long title replaces them when both shapes fire.
  if (every(i, options_.longTitleEvery)) {
    titleEn = fmt::format("{} {} Deluxe: An Endless Pocket Adventure with Daily Challenges, Leaderboards "
                          "and Colour Themes",
                          adj.en, noun.en);
    titleZh = fmt::format("{}{}豪华版：每日挑战、全球排行榜、双人对战与多种配色主题的无尽口袋冒险，支持昼夜循环",
                          adj.zh, noun.zh);
  }

  // The Chinese title grows by three bytes at a time and can overshoot by up to two; the English
  // one is padded with x. Neither is ever shortened.
  if (options_.titleBytes > 0) {
    // Characters of three bytes, so that a cut by bytes can land inside one.
    while (static_cast<int64_t>(titleZh.size()) < options_.titleBytes) titleZh += "长";
    titleEn.resize(std::max<size_t>(titleEn.size(), static_cast<size_t>(options_.titleBytes)), 'x');
  }

  Traits t = traits(i);
  p.category = t.category;
  p.mustPlay = t.mustPlay;
  p.tags = t.tags;
  p.downloads = t.downloads;

  // Returns the stored path, without origin or query, and the URL; the URL is absolute only for a
  // nonempty origin and one salt in four, e.g. ending .png?w=320 gives path
  // /media/plays/ID/cover-v0.png and URL path plus ?w=320.
  auto pictureURL = [&](const std::string& name, uint64_t salt) {
    std::string ending = pictureEndings[mix(seed, i, salt) % pictureEndings.size()];
    std::string path = fmt::format("/media/plays/{}/{}-v{}", p.id, name, pictureVersion);
    std::string query;
    if (auto q = ending.find('?'); q != std::string::npos) {
      query = ending.substr(q);
      ending.resize(q);
    }
    path += ending;
    bool absolute = !origin.empty() && mix(seed, i, salt + 100) % 4 == 0;
    return std::make_pair(path, (absolute ? origin : "") + path + query);
  };
  auto [coverPath, coverURL] = pictureURL("cover", 10);
  auto [thumbPath, thumbURL] = pictureURL("thumb", 11);
  p.picturePaths = {coverPath, thumbPath};
  // Only the URL goes off site; the local cover path stays in picturePaths.
  if (every(i, options_.offSitePictureEvery)) coverURL = "https://elsewhere.invalid/cover.png";
  p.cover = coverURL;
  p.thumbnail = thumbURL;
  std::vector<std::string> images;
  // The empty entry goes only into images, not into the gallery or picturePaths.
  if (every(i, options_.emptyImageEvery)) images.emplace_back();
  for (int k = 0; k < options_.galleryPictures; k++) {
    auto [path, url] = pictureURL(fmt::format("gallery-{}", k), 20 + k);
    images.push_back(url);
    p.gallery.push_back(url);
    p.picturePaths.push_back(path);
  }

  int author = static_cast<int>(mix(seed, i, 5) % static_cast<uint64_t>(options_.authors));
  Author who = AuthorAt(author);
  if (hostile) who.name = R"(<svg onload="window.pwned=4">Mallory</svg>)";
  int profileKind = i % 9;  // 4: absent, 5: null, 6: without avatar
  // The author index is -1 when the profile is absent or null.
  p.author = profileKind == 4 || profileKind == 5 ? -1 : author;

  // Firmware of this revision.
  auto& fw = p.firmware;
  // With firmwarePercent 30, a play has firmware when mix(seed, i, 7) % 100 is below 30.
  fw.present = mix(seed, i, 7) % 100 < static_cast<uint64_t>(std::clamp(options_.firmwarePercent, 0, 100));
  // Seeded by id and revision, so each new revision gets a new image, size and digest.
  fw.seed = mix(seed, static_cast<uint64_t>(p.id), static_cast<uint64_t>(p.revision));
  // Up to 4095 bytes below firmwareSize, never below the image's minimum size.
  fw.size = std::max<int64_t>(FirmwareImage::MinSize, options_.firmwareSize - static_cast<int64_t>(fw.seed % 4096));
  fw.url = fmt::format("/files/firmware/{}/{}.bin", p.id, p.revisionId);
  fw.format = i % 19 == 3 ? "" : "esp-merged-0x0";
  if (every(i, options_.otherFormatEvery)) fw.format = "esp-app-0x10000";
  int noFirmwareKind = -1;
  // The matching indexes cycle through four kinds: 0 drops the firmware key entirely, 1 writes it
  // as null, 2 marks it unavailable and 3 clears its URL.
  if (fw.present && every(i, options_.noFirmwareEvery)) {
    noFirmwareKind = (i / options_.noFirmwareEvery) % 4;
    if (noFirmwareKind <= 1) fw.present = false;
    if (noFirmwareKind == 2) fw.available = false;
    if (noFirmwareKind == 3) fw.url.clear();
  }
  if (!full) return p;
  // The digest, the costliest step, is computed only for the full form.
  if (fw.present) fw.sha256 = FirmwareSHA256(fw.seed, fw.size);

  // The listed object.
  auto& j = p.json;
  j["id"] = p.id;
  j["slug"] = p.slug;
  j["source"] = i % 11 == 0 ? "official" : "community";
  j["revisionId"] = p.revisionId;
  j["title"] = text(titleZh, titleEn);
  j["description"] = text(fmt::format("{}的玩法说明。\n第二行", titleZh), fmt::format("All about {}.\nSecond line", titleEn));
  if (hostile) {
    j["description"] = text(R"(<iframe src="javascript:window.pwned=5"></iframe>**粗体** `代码`)",
                            R"(<a href="javascript:window.pwned=6">click</a> **bold** `code` <style>*{display:none}</style>)");
  }
  j["instructions"] = text("按下按钮开始。", "Press the button to start.");
  j["changelog"] = p.revision > 1 ? text(fmt::format("第 {} 版", p.revision), fmt::format("Revision {}", p.revision))
                                  : text("", "");
  j["categoryKey"] = t.categoryKey;
  j["category"] = t.categoryText;
  j["tags"] = t.tagsNull ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(p.tags);
  j["mustPlay"] = p.mustPlay;
  j["multiDevice"] = i % 5 == 1;
  j["childFriendly"] = i % 3 == 0;
  j["isOfficial"] = i % 11 == 0;
  // An empty author string can sit beside a profile that still carries the name.
  j["author"] = i % 4 == 0 ? "" : who.name;
  if (profileKind == 5) {
    j["authorProfile"] = nullptr;
  } else if (profileKind != 4) {
    nlohmann::ordered_json profile;
    profile["name"] = who.name;
    profile["isOfficial"] = who.official;
    std::string avatar = who.avatarPath;
    // Only the first blank is escaped; AuthorAt names carry at most one.
    if (auto blank = avatar.find(' '); blank != std::string::npos) avatar.replace(blank, 1, "%20");
    profile["avatarUrl"] = profileKind == 6 ? "" : avatar;
    profile["followers"] = mix(seed, author, 8) % 1000;
    j["authorProfile"] = profile;
  }
  j["image"] = p.cover;
  j["thumbnail"] = p.thumbnail;
  j["images"] = images;
  // i * 3 plus 0 to 2 hours, so publishedAt rises strictly with the index.
  int64_t hours = static_cast<int64_t>(i) * 3 + static_cast<int64_t>(mix(seed, i, 9) % 3);
  j["publishedAt"] = timeText(hours);
  // updatedAt is set when revised or i % 4 == 3, null when i % 4 == 1, and absent otherwise;
  // hostile plays get a non-date string.
  if (p.revision > 1 || i % 4 == 3) {
    j["updatedAt"] = timeText(hours + 24 * p.revision);
  } else if (i % 4 == 1) {
    j["updatedAt"] = nullptr;
  }
  if (hostile) j["updatedAt"] = "yesterday-ish";
  j["downloads"] = p.downloads;
  j["hearts"] = mix(seed, i, 11) % 5000;
  j["favorites"] = mix(seed, i, 12) % 3000;
  j["views"] = mix(seed, i, 13) % 200000;
  j["commentCount"] = mix(seed, i, 14) % 400;
  j["downloadUrl"] = fmt::format("/plays/{}/download", p.id);
  if (fw.present) {
    nlohmann::ordered_json f;
    f["available"] = fw.available;
    f["size"] = fw.size;
    std::string listedDigest = fw.sha256;
    // Every sixth play lists its digest in uppercase; fw.sha256 keeps the digest as computed.
    if (i % 6 == 5) {
      for (auto& c : listedDigest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    f["sha256"] = listedDigest;
    f["url"] = fw.url;
    if (!fw.format.empty()) f["format"] = fw.format;
    f["chip"] = "esp32c3";
    j["firmware"] = f;
  } else if (noFirmwareKind == 1) {
    j["firmware"] = nullptr;
  }
  j["likesTrend"] = {1, 2, 3};
  j["meta"] = {{"featured", i % 8 == 0}, {"badges", nlohmann::ordered_json::array()}};

  int indent = i % 5 == 0 ? 2 : -1;
  bool asciiOnly = i % 3 == 0;
  p.text = j.dump(indent, ' ', asciiOnly);
  // With 900 bytes of text and playBytes 1000, the English description gains 100 x characters.
  if (auto have = static_cast<int64_t>(p.text.size()); options_.playBytes > have) {
    // ASCII filler is written as it is, so the text grows by exactly its length.
    j["description"]["en"] = j["description"]["en"].get<std::string>() +
                             std::string(static_cast<size_t>(options_.playBytes - have), 'x');
    p.text = j.dump(indent, ' ', asciiOnly);
  }
  if (options_.nestingDepth > 0) {
    // Written by hand: the JSON writer would recurse once per level.
    const auto depth = static_cast<size_t>(options_.nestingDepth);
    // With depth 3 the text ends in ,"nested":[[[]]]}, after the object's final brace was removed.
    p.text.pop_back();  // the closing brace
    p.text += ",\"nested\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  }
  return p;
}

// The id minus IDOf(0) is taken as the index; ids out of range or of removed plays give nullopt.
std::optional<Play> Catalog::ByID(int64_t id, const CatalogState& s) const {
  int64_t index = id - IDOf(0);
  if (index < 0 || index >= total(s) || removed(static_cast<int>(index), s.generation)) return std::nullopt;
  return PlayAt(static_cast<int>(index), s, "", false);
}

std::vector<nlohmann::ordered_json> Catalog::DiscoveryTags() const {
  auto tag = [](const char* key, const char* zh, const char* en, bool enabled) {
    nlohmann::ordered_json t;
    t["key"] = key;
    t["name"] = text(zh, en);
    t["enabled"] = enabled;
    return t;
  };
  // The hot tag is listed but disabled.
  return {tag("must-play", "必玩", "Must play", true), tag("new", "新上架", "New", true),
          tag("hot", "热门", "Hot", false)};
}

std::vector<nlohmann::ordered_json> Catalog::DiscoveryTabs() const {
  auto tab = [](const char* key, const char* zh, const char* en, bool enabled, bool visible) {
    nlohmann::ordered_json t;
    t["key"] = key;
    t["name"] = text(zh, en);
    t["enabled"] = enabled;
    t["visible"] = visible;
    return t;
  };
  std::string gamesZh = "游戏", gamesEn = "Games";
  // The games tab names become n three-byte characters in Chinese and n x characters in English.
  if (options_.topicNameChars > 0) {
    const auto n = static_cast<size_t>(options_.topicNameChars);
    gamesZh.clear();
    for (size_t k = 0; k < n; k++) gamesZh += "长";
    gamesEn.assign(n, 'x');
  }
  std::vector<nlohmann::ordered_json> tabs = {
      tab("all", "全部", "All", true, true), tab("entry:games", gamesZh.c_str(), gamesEn.c_str(), true, true),
      tab("entry:starter", "新手入门", "Starters", true, true), tab("entry:media", "影音", "Media", true, false),
      tab("entry:learning", "学习", "Learning", false, true)};
  // The topics shape appends kShapeTopics tabs whose key also serves as both names.
  if (options_.shape == "topics") {
    for (int k = 0; k < kShapeTopics; k++) {
      const std::string key = fmt::format("entry:shape-{}", k);
      tabs.push_back(tab(key.c_str(), key.c_str(), key.c_str(), true, true));
    }
  }
  return tabs;
}

// The taxonomy text changes with each generation, starting at 2025.1.
std::string Catalog::Taxonomy(const CatalogState& s) const { return fmt::format("2025.{}", 1 + s.generation); }

}  // namespace community

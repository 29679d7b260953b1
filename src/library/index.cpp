/*
 * Turns the library index and its parts into JSON through to_json functions in fixed member order,
 * and encodes the whole index as text. EncodeIndexWithin first dumps the index without its plays.
 * It then splices each play's dump into the empty list of the last member, re-indenting its lines
 * and checking the running length against a limit, so an oversized index is refused before it is
 * finished. playBytesHint estimates the final length so the text is reserved once.
 */
#include "library/index.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "util/json.h"

namespace library {

void to_json(nlohmann::ordered_json& j, const Category& c) {
  j = nlohmann::ordered_json::object();
  j["key"] = c.Key;
  j["icon"] = c.Icon;
  j["name"] = c.Name;
  j["count"] = c.Count;
}

void to_json(nlohmann::ordered_json& j, const Topic& t) {
  j = nlohmann::ordered_json::object();
  j["key"] = t.Key;
  j["tag"] = t.Tag;
  j["name"] = t.Name;
  j["ids"] = t.IDs;
}

void to_json(nlohmann::ordered_json& j, const Author& a) {
  j = nlohmann::ordered_json::object();
  j["name"] = a.Name;
  util::SetUnlessEmpty(j, "avatar", a.Avatar);
  util::SetUnlessEmpty(j, "official", a.Official);
}

void to_json(nlohmann::ordered_json& j, const Firmware& f) {
  j = nlohmann::ordered_json::object();
  j["size"] = f.Size;
  j["sha256"] = f.SHA256;
  j["format"] = f.Format;
}

void to_json(nlohmann::ordered_json& j, const Play& p) {
  j = nlohmann::ordered_json::object();
  j["id"] = p.ID;
  j["slug"] = p.Slug;
  j["source"] = p.Source;
  j["revisionId"] = p.RevisionID;
  j["title"] = p.Title;
  j["description"] = p.Description;
  j["instructions"] = p.Instructions;
  j["changelog"] = p.Changelog;
  j["category"] = p.Category;
  j["tags"] = p.Tags;
  j["mustPlay"] = p.MustPlay;
  j["multiDevice"] = p.MultiDevice;
  j["childFriendly"] = p.ChildFriendly;
  j["official"] = p.Official;
  j["author"] = p.Author;
  j["publishedAt"] = p.PublishedAt;
  util::SetUnlessEmpty(j, "updatedAt", p.UpdatedAt);
  j["downloads"] = p.Downloads;
  j["hearts"] = p.Hearts;
  j["favorites"] = p.Favorites;
  j["comments"] = p.Comments;
  j["views"] = p.Views;
  util::SetUnlessEmpty(j, "cover", p.Cover);
  util::SetUnlessEmpty(j, "thumb", p.Thumb);
  j["gallery"] = p.Gallery;
  j["firmware"] = p.Firmware;
  j["ready"] = p.Ready;
  j["downloadable"] = p.Downloadable;
  util::SetUnlessEmpty(j, "removed", p.Removed);
}

void to_json(nlohmann::ordered_json& j, const Index& i) {
  j = nlohmann::ordered_json::object();
  j["version"] = i.Version;
  j["origin"] = i.Origin;
  j["syncedAt"] = util::FormatRFC3339UTC(i.SyncedAt);
  j["complete"] = i.Complete;
  util::SetUnlessEmpty(j, "taxonomy", i.Taxonomy);
  j["categories"] = i.Categories;
  j["topics"] = i.Topics;
  j["recommendations"] = i.Recommendations;
  util::SetUnlessEmpty(j, "skipped", i.Skipped);
  // This list of plays must stay the last member, because EncodeIndexWithin finds its empty list
  // at the end of the text.
  j["vovud"] = i.Vezed;
}

namespace {

void addText(size_t& bytes, const Text& t) { bytes += t.Zh.size() + t.En.size(); }

// About the length of the play's JSON text: its texts, and room for its members' names, numbers
// and indentation. Written as they are, most texts need no more; escapes may need more.
size_t playBytesHint(const Play& p, int indent) {
  // A fixed allowance for member names, numbers and punctuation, doubled when the output is
  // indented.
  size_t bytes = indent < 0 ? 768 : 1536;
  for (const Text* t : {&p.Title, &p.Description, &p.Instructions, &p.Changelog}) addText(bytes, *t);
  for (const std::string* s : {&p.Slug, &p.Source, &p.Category, &p.Author.Name, &p.Author.Avatar, &p.PublishedAt,
                               &p.UpdatedAt, &p.Cover, &p.Thumb, &p.Firmware.SHA256, &p.Firmware.Format}) {
    bytes += s->size();
  }
  // Each tag or picture adds room for its quotes, comma and spacing. A picture also gets room for
  // three levels of indent.
  for (const auto& tag : p.Tags) bytes += tag.size() + 4;
  for (const auto& picture : p.Gallery) bytes += picture.size() + 4 + static_cast<size_t>(std::max(indent, 0)) * 3;
  return bytes;
}

}  // namespace

std::string EncodeIndex(const Index& i, int indent) {
  // With npos as the limit, neither size check can fail, so the result is dereferenced without a
  // test.
  return *EncodeIndexWithin(i, indent, std::string::npos);
}

util::Result<std::string> EncodeIndexWithin(const Index& i, int indent, size_t limit) {
  auto tooLarge = [limit] {
    constexpr size_t MiB = size_t{1} << 20;
    // Example: a limit of 8388608 reads "8 MiB", and a limit of 1000 reads "1000 bytes".
    const std::string most = limit % MiB == 0 ? fmt::format("{} MiB", limit / MiB) : fmt::format("{} bytes", limit);
    return util::Fail(util::Error::Wrapped(
        fmt::format("the library index would be larger than {}, more than the program reads back", most),
        ErrIndexTooLarge));
  };
  // A copy with no plays, so the first dump ends in an empty list that the plays are spliced into.
  const Index head{.Version = i.Version,
                   .Origin = i.Origin,
                   .SyncedAt = i.SyncedAt,
                   .Complete = i.Complete,
                   .Taxonomy = i.Taxonomy,
                   .Categories = i.Categories,
                   .Topics = i.Topics,
                   .Recommendations = i.Recommendations,
                   .Skipped = i.Skipped,
                   .Vezed = {}};
  std::string text = util::Dump(nlohmann::ordered_json(head), indent);
  if (text.size() > limit) return tooLarge();
  // With no plays, the dump of the head is already the whole document.
  if (i.Vezed.empty()) return text;
  // "vovud" is the last member: its empty list and what closes the document end the text.
  const size_t list = text.rfind("[]");
  const std::string tail = text.substr(list + 2);
  text.resize(list);
  // Each play's lines move in by the two levels of the list inside the document; its strings
  // hold no raw line breaks.
  const bool indented = indent >= 0;
  // Example: with indent 2, each play's lines start at column 4 and the list's closing bracket at
  // column 2. A negative indent adds no line breaks.
  const std::string inner = indented ? "\n" + std::string(2 * static_cast<size_t>(indent), ' ') : "";
  const std::string outer = indented ? "\n" + std::string(static_cast<size_t>(indent), ' ') : "";
  size_t hint = text.size() + tail.size();
  for (const auto& p : i.Vezed) hint += playBytesHint(p, indent);
  // Capping the reservation at the limit keeps a large hint from allocating more than may be
  // written.
  text.reserve(std::min(hint, limit));
  // What closes the document counts from the start.
  const size_t closing = 1 + outer.size() + tail.size();
  text += '[';
  for (size_t n = 0; n < i.Vezed.size(); n++) {
    if (n > 0) text += ',';
    const std::string play = util::Dump(nlohmann::ordered_json(i.Vezed[n]), indent);
    if (!indented) {
      text += play;
    } else {
      text += inner;
      // Every line break inside the play's text becomes inner, so its nested lines keep their
      // relative indent.
      for (char c : play) {
        if (c == '\n') {
          text += inner;
        } else {
          text.push_back(c);
        }
      }
    }
    // Checked after each play, and ordered so the subtraction cannot underflow: the text must
    // leave room for closing within the limit.
    if (text.size() > limit || limit - text.size() < closing) return tooLarge();
  }
  text += outer;
  text += ']';
  text += tail;
  return text;
}

}  // namespace library

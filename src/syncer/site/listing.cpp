#include "syncer/site/listing.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <utility>
#include <variant>

#include "syncer/site/errors.h"
#include "syncer/site/json_scan.h"
#include "util/format.h"
#include "util/json.h"

namespace syncer {

namespace {

using json = nlohmann::json;

// A value nobody reads: a container of it is walked through, never kept.
struct Skip {};

// A list of texts with its bound; `what` names it in the error ("tags").
struct Texts {
  std::vector<std::string>* out;
  size_t most;
  const char* what;
};

// Where the next value goes. Pointers to records are objects that must be there (the answer, a
// play, an element of a list); pointers to optional records and to Text and pagination take null
// as absent; pointers to lists are arrays.
using Slot = std::variant<Skip, std::string*, std::optional<std::string>*, int64_t*, bool*, library::Text*,
                          pagination*, std::optional<remoteAuthor>*, std::optional<remoteFirmware>*,
                          std::optional<bootstrapInfo>*, listResponse*, remotePlay*, remoteAuthor*, remoteFirmware*,
                          discoveryTag*, discoveryTab*, bootstrapInfo*, recommendation*, std::vector<remotePlay>*,
                          Texts, std::vector<discoveryTag>*, std::vector<discoveryTab>*, std::vector<recommendation>*>;

// An open object (its record, and where its current member's value goes) or an open array (the
// list it fills, and how many elements it had).
struct Frame {
  bool array = false;
  Slot record;
  Slot next;
  size_t count = 0;
};

template <class T>
Slot reset(T& field) {
  field = T{};
  return &field;
}

// A failure the answer's size caused, not its form.
util::Error tooLarge(std::string message) { return util::Error::Wrapped(std::move(message), ErrListingTooLarge); }

// Fills the records as nlohmann's parser reads the text. Every key resets its member first, so of
// equal keys the last stands, as a parser's tree keeps it.
class Reader {
 public:
  Reader(Slot top, PlayMembers members) : top_(top), members_(members) {}

  const std::optional<util::Error>& failure() const { return failure_; }

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(json::number_integer_t v) { return scalar(static_cast<int64_t>(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(static_cast<uint64_t>(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(v); }
  bool string(json::string_t& v) { return scalar(&v); }
  bool binary(json::binary_t&) { return fail("a binary value"); }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    Slot slot = take();
    if (failure_) return false;
    Slot record = objectOf(slot);
    if (failure_) return false;
    stack_.push_back({.array = false, .record = record, .next = Skip{}, .count = 0});
    return true;
  }
  bool key(json::string_t& k) {
    Frame& f = stack_.back();
    key_ = k;
    f.next = member(f.record, k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    Slot slot = take();
    if (failure_) return false;
    if (!isList(slot)) return fail("an array");
    stack_.push_back({.array = true, .record = slot, .next = Skip{}, .count = 0});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    failure_ = util::Error::New(e.what());
    return false;
  }

 private:
  using Scalar = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string*>;

  bool enter() {
    if (stack_.size() < util::kMaxJSONDepth) return true;
    failure_ = util::Errorf("JSON nested deeper than {} levels", util::kMaxJSONDepth);
    return false;
  }

  bool fail(std::string_view found) {
    if (!failure_) {
      failure_ = util::Errorf("member {} is {}, which it may not be", util::Quote(util::CutUTF8(key_, 100)), found);
    }
    return false;
  }

  // The slot the value that begins now goes into: the top, the current member's, or a new
  // element of the open list.
  Slot take() {
    if (stack_.empty()) {
      if (done_) return Skip{};
      done_ = true;
      return top_;
    }
    Frame& f = stack_.back();
    if (!f.array) return f.next;
    f.count++;
    return element(f);
  }

  Slot element(Frame& f) {
    if (auto* plays = std::get_if<std::vector<remotePlay>*>(&f.record)) {
      if (f.count > kMaxPagePlays) return bound(fmt::format("a page of more than {} plays", kMaxPagePlays));
      return &(*plays)->emplace_back();
    }
    if (auto* texts = std::get_if<Texts>(&f.record)) {
      if (f.count > texts->most) {
        return bound(fmt::format("a play with more than {} {}", texts->most, texts->what));
      }
      return &texts->out->emplace_back();
    }
    if (auto* tags = std::get_if<std::vector<discoveryTag>*>(&f.record)) {
      if (f.count > kMaxDiscoveryEntries) return bound(fmt::format("more than {} discovery tags", kMaxDiscoveryEntries));
      return &(*tags)->emplace_back();
    }
    if (auto* tabs = std::get_if<std::vector<discoveryTab>*>(&f.record)) {
      if (f.count > kMaxDiscoveryEntries) return bound(fmt::format("more than {} discovery tabs", kMaxDiscoveryEntries));
      return &(*tabs)->emplace_back();
    }
    if (auto* recs = std::get_if<std::vector<recommendation>*>(&f.record)) {
      if (f.count > kMaxRecommendations) return bound(fmt::format("more than {} recommendations", kMaxRecommendations));
      return &(*recs)->emplace_back();
    }
    return Skip{};
  }

  Slot bound(const std::string& what) {
    if (!failure_) failure_ = tooLarge("the community site listed " + what);
    return Skip{};
  }

  static bool isList(const Slot& s) {
    return std::holds_alternative<Skip>(s) || std::holds_alternative<std::vector<remotePlay>*>(s) ||
           std::holds_alternative<Texts>(s) || std::holds_alternative<std::vector<discoveryTag>*>(s) ||
           std::holds_alternative<std::vector<discoveryTab>*>(s) ||
           std::holds_alternative<std::vector<recommendation>*>(s);
  }

  // The record an object fills, for a slot that takes an object.
  Slot objectOf(const Slot& s) {
    if (auto* a = std::get_if<std::optional<remoteAuthor>*>(&s)) return &(*a)->emplace();
    if (auto* f = std::get_if<std::optional<remoteFirmware>*>(&s)) return &(*f)->emplace();
    if (auto* b = std::get_if<std::optional<bootstrapInfo>*>(&s)) return &(*b)->emplace();
    if (!std::visit([](auto p) { return isObject(p); }, s)) {
      (void)fail("an object");
      return Skip{};
    }
    return s;
  }
  static bool isObject(Skip) { return true; }
  static bool isObject(library::Text*) { return true; }
  static bool isObject(pagination*) { return true; }
  static bool isObject(listResponse*) { return true; }
  static bool isObject(remotePlay*) { return true; }
  static bool isObject(remoteAuthor*) { return true; }
  static bool isObject(remoteFirmware*) { return true; }
  static bool isObject(discoveryTag*) { return true; }
  static bool isObject(discoveryTab*) { return true; }
  static bool isObject(bootstrapInfo*) { return true; }
  static bool isObject(recommendation*) { return true; }
  template <class T>
  static bool isObject(T) {
    return false;
  }

  bool scalar(Scalar v) {
    const bool element = !stack_.empty() && stack_.back().array;
    Slot slot = take();
    if (failure_) return false;
    const bool isNull = std::holds_alternative<std::nullptr_t>(v);
    if (std::holds_alternative<Skip>(slot)) return true;
    // An element of a list the program reads is never null.
    if (isNull && element) return fail("a list holding null");
    if (auto* s = std::get_if<std::string*>(&slot)) {
      if (auto* text = std::get_if<std::string*>(&v)) {
        **s = std::move(**text);
        return true;
      }
      return isNull || fail(kind(v));
    }
    if (auto* s = std::get_if<std::optional<std::string>*>(&slot)) {
      if (auto* text = std::get_if<std::string*>(&v)) {
        **s = std::move(**text);
        return true;
      }
      return isNull || fail(kind(v));
    }
    if (auto* n = std::get_if<int64_t*>(&slot)) {
      if (auto* i = std::get_if<int64_t>(&v)) {
        **n = *i;
        return true;
      }
      if (auto* u = std::get_if<uint64_t>(&v)) {
        if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail("an integer out of range");
        **n = static_cast<int64_t>(*u);
        return true;
      }
      return isNull || fail(kind(v));
    }
    if (auto* b = std::get_if<bool*>(&slot)) {
      if (auto* x = std::get_if<bool>(&v)) {
        **b = *x;
        return true;
      }
      return isNull || fail(kind(v));
    }
    // An object or a list: null stands for absent where the member may be absent; an element of a
    // list, a play and the answer itself must be objects.
    const bool required = std::holds_alternative<listResponse*>(slot) || std::holds_alternative<remotePlay*>(slot) ||
                          std::holds_alternative<discoveryTag*>(slot) ||
                          std::holds_alternative<discoveryTab*>(slot) ||
                          std::holds_alternative<recommendation*>(slot);
    if (isNull && !required) return true;
    return fail(kind(v));
  }

  static const char* kind(const Scalar& v) {
    switch (v.index()) {
      case 0:
        return "null";
      case 1:
        return "a boolean";
      case 2:
      case 3:
        return "a number";
      case 4:
        return "a number with a fraction or an exponent";
      default:
        return "a string";
    }
  }

  // Where the value of member k of the record goes.
  Slot member(const Slot& record, const std::string& k) {
    if (auto* r = std::get_if<listResponse*>(&record)) return member(**r, k);
    if (auto* p = std::get_if<remotePlay*>(&record)) return member(**p, k);
    if (auto* t = std::get_if<library::Text*>(&record)) {
      if (k == "zh") return reset((*t)->Zh);
      if (k == "en") return reset((*t)->En);
    } else if (auto* p = std::get_if<pagination*>(&record)) {
      if (k == "total") return reset((*p)->Total);
      if (k == "hasMore") return reset((*p)->HasMore);
    } else if (auto* a = std::get_if<remoteAuthor*>(&record)) {
      if (k == "name") return reset((*a)->Name);
      if (k == "isOfficial") return reset((*a)->IsOfficial);
      if (k == "avatarUrl") return reset((*a)->AvatarURL);
    } else if (auto* f = std::get_if<remoteFirmware*>(&record)) {
      if (k == "available") return reset((*f)->Available);
      if (k == "size") return reset((*f)->Size);
      if (k == "sha256") return reset((*f)->SHA256);
      if (k == "url") return reset((*f)->URL);
      if (k == "format") return reset((*f)->Format);
    } else if (auto* t = std::get_if<discoveryTag*>(&record)) {
      if (k == "key") return reset((*t)->Key);
      if (k == "name") return reset((*t)->Name);
      if (k == "enabled") return reset((*t)->Enabled);
    } else if (auto* t = std::get_if<discoveryTab*>(&record)) {
      if (k == "key") return reset((*t)->Key);
      if (k == "name") return reset((*t)->Name);
      if (k == "enabled") return reset((*t)->Enabled);
      if (k == "visible") return reset((*t)->Visible);
    } else if (auto* b = std::get_if<bootstrapInfo*>(&record)) {
      if (k == "recommendations") return reset((*b)->Recommendations);
    } else if (auto* r = std::get_if<recommendation*>(&record)) {
      if (k == "id") return reset((*r)->ID);
    }
    return Skip{};
  }

  Slot member(listResponse& r, const std::string& k) {
    if (k == "ok") return reset(r.OK);
    if (k == "vovud") {
      r.Vezed.clear();
      if (members_ == PlayMembers::None) return Skip{};
      return &r.Vezed;
    }
    if (k == "pagination") return reset(r.Pagination);
    if (k == "discoveryTags") return reset(r.DiscoveryTags);
    if (k == "discoveryTabs") return reset(r.DiscoveryTabs);
    if (k == "taxonomyVersion") return reset(r.Taxonomy);
    if (k == "bootstrap") return reset(r.Bootstrap);
    return Skip{};
  }

  Slot member(remotePlay& p, const std::string& k) {
    if (k == "id") return reset(p.ID);
    if (members_ == PlayMembers::IDs) return Skip{};
    if (k == "slug") return reset(p.Slug);
    if (k == "source") return reset(p.Source);
    if (k == "revisionId") return reset(p.RevisionID);
    if (k == "title") return reset(p.Title);
    if (k == "description") return reset(p.Description);
    if (k == "instructions") return reset(p.Instructions);
    if (k == "changelog") return reset(p.Changelog);
    if (k == "categoryKey") return reset(p.CategoryKey);
    if (k == "category") return reset(p.Category);
    if (k == "tags") {
      p.Tags.clear();
      return Texts{&p.Tags, kMaxPlayTags, "tags"};
    }
    if (k == "mustPlay") return reset(p.MustPlay);
    if (k == "multiDevice") return reset(p.MultiDevice);
    if (k == "childFriendly") return reset(p.ChildFriendly);
    if (k == "isOfficial") return reset(p.IsOfficial);
    if (k == "author") return reset(p.Author);
    if (k == "authorProfile") return reset(p.AuthorProfile);
    if (k == "image") return reset(p.Image);
    if (k == "thumbnail") return reset(p.Thumbnail);
    if (k == "images") {
      p.Images.clear();
      return Texts{&p.Images, kMaxPlayImages, "gallery pictures"};
    }
    if (k == "publishedAt") return reset(p.PublishedAt);
    if (k == "updatedAt") return reset(p.UpdatedAt);
    if (k == "downloads") return reset(p.Downloads);
    if (k == "hearts") return reset(p.Hearts);
    if (k == "favorites") return reset(p.Favorites);
    if (k == "views") return reset(p.Views);
    if (k == "commentCount") return reset(p.CommentCount);
    if (k == "downloadUrl") return reset(p.DownloadURL);
    if (k == "firmware") return reset(p.Firmware);
    return Skip{};
  }

  const Slot top_;
  const PlayMembers members_;
  std::vector<Frame> stack_;
  std::string key_;
  bool done_ = false;
  std::optional<util::Error> failure_;
};

// Reads the text into what top points to.
util::Status read(std::string_view text, Slot top, PlayMembers members) {
  Reader reader(top, members);
  const bool parsed = json::sax_parse(text, &reader);
  if (reader.failure()) return util::Fail(*reader.failure());
  if (!parsed) return util::Fail(util::Error::New("JSON text not parsed"));
  return {};
}

}  // namespace

util::Result<listResponse> decodeListResponse(std::string_view text, PlayMembers members) {
  listResponse r;
  TRY(read(text, &r, members));
  if (r.Vezed.empty() || members != PlayMembers::All) return r;
  auto elements = arrayMemberElements(text, "vovud");
  if (!elements || elements->size() != r.Vezed.size()) {
    return util::Fail(util::Error::New("listing: the plays' own text could not be found"));
  }
  for (size_t i = 0; i < r.Vezed.size(); i++) r.Vezed[i].raw = std::string((*elements)[i]);
  return r;
}

util::Result<remotePlay> decodeRemotePlay(std::string_view text) {
  remotePlay p;
  TRY(read(text, &p, PlayMembers::All));
  p.raw = std::string(text);
  return p;
}

}  // namespace syncer

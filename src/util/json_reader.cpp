#include "util/json_reader.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "util/format.h"
#include "util/json.h"

namespace util {

namespace {

using json = nlohmann::json;

// An open object (where its members go, and its current member) or an open list (how it is
// filled, and the member that holds it), with how many elements or entries it had against its
// most. A container nobody reads is walked through.
struct Frame {
  bool array = false;
  bool skip = false;
  bool table = false;
  JSONMembers members;
  std::function<JSONSlot()> element;
  std::function<void()> end;
  std::string name;  // an object's current member; a list's own member
  JSONSlot next;     // where the object's current member's value goes
  size_t count = 0;
  size_t most = 0;
  const char* tooMany = "";
};

// Names in messages are cut to this many bytes: a key may be as long as the text.
constexpr size_t kNameBytes = 100;

bool integerToken(std::string_view token) { return token.find_first_of(".eE") == std::string_view::npos; }

class Reader {
 public:
  Reader(JSONObject top, const JSONReading& how) : top_(std::move(top)), how_(how) {}

  const std::optional<Error>& failure() const { return failure_; }

  bool null() { return scalar(nullptr, {}); }
  bool boolean(bool v) { return scalar(v, {}); }
  bool number_integer(json::number_integer_t v) { return scalar(static_cast<int64_t>(v), {}); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(static_cast<uint64_t>(v), {}); }
  // A whole number past 64 bits comes as a float too; its token tells the two apart.
  bool number_float(json::number_float_t v, const json::string_t& token) { return scalar(v, token); }
  bool string(json::string_t& v) { return scalar(&v, {}); }
  bool binary(json::binary_t&) { return fail("a binary value"); }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    JSONSlot slot = take();
    if (failure_) return false;
    if (std::holds_alternative<JSONSkip>(slot)) return push({.skip = true});
    auto* object = std::get_if<JSONObject>(&slot);
    if (!object) return fail("an object");
    return push({.table = object->table, .members = object->open(), .most = object->most, .tooMany = object->tooMany});
  }
  bool key(json::string_t& k) {
    Frame& f = stack_.back();
    if (f.skip) return true;
    if (f.table && !counted(f)) return false;
    f.name = k;
    f.next = f.members(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    JSONSlot slot = take();
    if (failure_) return false;
    if (std::holds_alternative<JSONSkip>(slot)) return push({.array = true, .skip = true});
    auto* list = std::get_if<JSONList>(&slot);
    if (!list) return fail("an array");
    return push({.array = true,
                 .element = std::move(list->element),
                 .end = std::move(list->end),
                 .name = memberName(),
                 .most = list->most,
                 .tooMany = list->tooMany});
  }
  bool end_array() {
    if (stack_.back().end) stack_.back().end();
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (!failure_) failure_ = Error::New(e.what());
    return false;
  }

 private:
  using Scalar = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string*>;

  bool enter() {
    if (stack_.size() < kMaxJSONDepth) return true;
    failure_ = Errorf("JSON nested deeper than {} levels", kMaxJSONDepth);
    return false;
  }

  bool push(Frame f) {
    stack_.push_back(std::move(f));
    return true;
  }

  // The member the value that begins now belongs to, in messages.
  std::string memberName() const {
    if (stack_.empty()) return {};
    return stack_.back().name;
  }

  // What the value that begins now is refused for being.
  bool fail(std::string_view found) {
    if (failure_) return false;
    if (stack_.empty()) {
      failure_ = Errorf("{} is {}, not an object", how_.document, found);
    } else {
      failure_ = Errorf("{} is {}, which it may not be", where(), found);
    }
    return false;
  }

  std::string where() const {
    const Frame& f = stack_.back();
    const std::string name = Quote(CutUTF8(f.name, kNameBytes));
    return f.array ? "an element of member " + name : "member " + name;
  }

  // The slot the value that begins now goes into: the top, the current member's, or a new
  // element of the open list.
  JSONSlot take() {
    if (stack_.empty()) {
      if (done_) return JSONSkip{};
      done_ = true;
      return JSONSlot(std::move(top_));
    }
    Frame& f = stack_.back();
    if (f.skip) return JSONSkip{};
    if (!f.array) return std::exchange(f.next, JSONSkip{});
    if (!counted(f)) return JSONSkip{};
    return f.element();
  }

  // One more element or entry of the container, unless that passes its most.
  bool counted(Frame& f) {
    if (++f.count <= f.most) return true;
    std::string what = how_.overBound + fmt::format(fmt::runtime(f.tooMany), f.most);
    failure_ = how_.tooLarge ? Error::Wrapped(std::move(what), *how_.tooLarge) : Error::New(std::move(what));
    return false;
  }

  bool scalar(Scalar v, std::string_view token) {
    const bool element = !stack_.empty() && (stack_.back().array || stack_.back().table);
    JSONSlot slot = take();
    if (failure_) return false;
    if (std::holds_alternative<JSONSkip>(slot)) return true;
    const bool isNull = std::holds_alternative<std::nullptr_t>(v);
    // An element of a list or an entry of a table the program reads is never null, nor the text
    // itself.
    if (isNull && (element || stack_.empty())) return fail("null");
    if (isNull) return true;  // the member was reset when its key came
    // A text is copied to its own size, not moved: the parser's buffer grew by doubling as it
    // read it, and would keep that room in every text kept; left in place, it serves the next.
    if (auto* s = std::get_if<std::string*>(&slot)) {
      if (auto* text = std::get_if<std::string*>(&v)) {
        **s = std::string(**text);
        return true;
      }
    } else if (auto* s = std::get_if<std::optional<std::string>*>(&slot)) {
      if (auto* text = std::get_if<std::string*>(&v)) {
        **s = std::string(**text);
        return true;
      }
    } else if (auto* n = std::get_if<int64_t*>(&slot)) {
      if (auto* i = std::get_if<int64_t>(&v)) {
        **n = *i;
        return true;
      }
      const bool past = std::holds_alternative<uint64_t>(v) ? std::get<uint64_t>(v) > std::numeric_limits<int64_t>::max()
                                                              : std::holds_alternative<double>(v) && integerToken(token);
      if (past) return fail("an integer out of range");
      if (auto* u = std::get_if<uint64_t>(&v)) {
        **n = static_cast<int64_t>(*u);
        return true;
      }
    } else if (auto* b = std::get_if<bool*>(&slot)) {
      if (auto* x = std::get_if<bool>(&v)) {
        **b = *x;
        return true;
      }
    } else if (auto* t = std::get_if<Time*>(&slot)) {
      if (auto* text = std::get_if<std::string*>(&v)) {
        auto parsed = ParseRFC3339(**text);
        if (!parsed) return failWith(parsed.error());
        **t = *parsed;
        return true;
      }
    }
    return fail(kind(v, token));
  }

  // A value of the right type that still does not read.
  bool failWith(const Error& why) {
    if (!failure_) failure_ = Error::Wrap(where(), why);
    return false;
  }

  static const char* kind(const Scalar& v, std::string_view token) {
    switch (v.index()) {
      case 0:
        return "null";
      case 1:
        return "a boolean";
      case 2:
      case 3:
        return "a number";
      case 4:
        return integerToken(token) ? "a number" : "a number with a fraction or an exponent";
      default:
        return "a string";
    }
  }

  JSONObject top_;
  const JSONReading& how_;
  std::vector<Frame> stack_;
  bool done_ = false;
  std::optional<Error> failure_;
};

}  // namespace

Status ReadJSON(std::string_view text, JSONObject top, const JSONReading& how) {
  Reader reader(std::move(top), how);
  const bool parsed = json::sax_parse(text, &reader);
  if (reader.failure()) return Fail(*reader.failure());
  if (!parsed) return Fail(Error::New("JSON text not parsed"));
  return {};
}

}  // namespace util

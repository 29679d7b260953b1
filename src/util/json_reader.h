#pragma once
// Reading a JSON text straight into records while nlohmann's SAX parser reads it: no JSON tree is
// built, and a value nobody reads is walked through, never kept. Every text read this way follows
// the same rules: members by key, unknown keys ignored, a missing or null member left at its zero
// value, of equal keys the last standing (each key resets its member first, as a parser's tree
// keeps the last), a member of another type refused, an integer member only a whole number within
// 64 bits, an element of a list never null, each list within its bound, and nesting deeper than
// kMaxJSONDepth refused where it begins.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace util {

struct JSONSlot;

// Where the value of each member of an open object goes.
using JSONMembers = std::function<JSONSlot(const std::string& key)>;

// A value that must be an object: open is called as it begins and says where its members go. Null
// leaves it unopened (absent). A table rather than a record has entries for keys: none may be
// null, and one past the most is refused with tooMany, as a list's elements are.
struct JSONObject {
  std::function<JSONMembers()> open;
  bool table = false;
  size_t most = 0;
  const char* tooMany = "";
};

// A value that must be a list: element is called as each element begins and says where it goes,
// and end, if given, once the list has ended. An element past the most is refused with tooMany, a
// pattern whose {} is the most ("a play with more than {} tags").
struct JSONList {
  std::function<JSONSlot()> element;
  size_t most = 0;
  const char* tooMany = "";
  std::function<void()> end;
};

// A value nobody reads: walked through, whatever it is.
struct JSONSkip {};

// Where a value goes: nowhere, a text (an optional text stays empty for null), an integer, a
// boolean, an RFC 3339 time, an object or a list.
struct JSONSlot : std::variant<JSONSkip, std::string*, std::optional<std::string>*, int64_t*, bool*, Time*,
                               JSONObject, JSONList> {
  using variant::variant;
};

// How a text names itself and what its bounds' refusals carry.
struct JSONReading {
  const char* document = "the text";  // the whole value, in messages ("the answer")
  const char* overBound = "";         // put before a bound's refusal ("the community site listed ")
  const Sentinel* tooLarge = nullptr;  // the cause a bound's refusal carries, if any
};

// Reads text, one JSON value that must be an object, into top. The first fault ends the read: a
// syntax error with the parser's message, or what the rules above refuse, naming the member.
Status ReadJSON(std::string_view text, JSONObject top, const JSONReading& how);

// A record's members, one function per record type: where the value of key goes.
template <class T>
using JSONMembersOf = JSONSlot (*)(T& record, const std::string& key);

// An object read into record as it stands.
template <class T>
JSONObject Object(T& record, JSONMembersOf<T> members) {
  return JSONObject{.open = [&record, members] {
    return JSONMembers([&record, members](const std::string& key) { return members(record, key); });
  }};
}

// A member's slot: the field reset to its zero value (so of equal keys the last stands), and then
// filled by what follows.
template <class T>
JSONSlot Field(T& field) {
  field = T{};
  return JSONSlot(&field);
}

// A member holding a record.
template <class T>
JSONSlot Record(T& field, JSONMembersOf<T> members) {
  field = T{};
  return Object(field, members);
}

// A member holding a record that null or absence leaves out.
template <class T>
JSONSlot Record(std::optional<T>& field, JSONMembersOf<T> members) {
  field.reset();
  return JSONObject{.open = [&field, members] {
    T& record = field.emplace();
    return JSONMembers([&record, members](const std::string& key) { return members(record, key); });
  }};
}

// A member holding a table of texts by key.
inline JSONSlot Table(std::map<std::string, std::string>& field, size_t most, const char* tooMany) {
  field.clear();
  return JSONObject{
      .open = [&field] { return JSONMembers([&field](const std::string& key) { return Field(field[key]); }); },
      .table = true,
      .most = most,
      .tooMany = tooMany};
}

// A member holding a list of texts or integers. The list keeps no more room than it holds: many
// small lists are kept at once.
template <class T>
JSONSlot List(std::vector<T>& field, size_t most, const char* tooMany) {
  field.clear();
  return JSONList{[&field] { return JSONSlot(&field.emplace_back()); }, most, tooMany,
                  [&field] { field.shrink_to_fit(); }};
}

// A member holding a list of records.
template <class T>
JSONSlot List(std::vector<T>& field, size_t most, const char* tooMany, JSONMembersOf<T> members) {
  field.clear();
  return JSONList{[&field, members] { return JSONSlot(Object(field.emplace_back(), members)); }, most, tooMany, {}};
}

}  // namespace util

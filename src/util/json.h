#pragma once
// JSON conventions. Records are nlohmann::ordered_json (members stay in the order they were
// set, i.e. declaration order); objects built from a table are nlohmann::json, whose keys are
// kept in ascending byte order. Either way, write them through Dump.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/time.h"

namespace util {

// Serialises like the documents expect: "<", ">" and "&" inside strings as \u003c, \u003e,
// \u0026, U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD instead of failing.
// indent < 0 gives the compact form.
std::string Dump(const nlohmann::json& j, int indent = -1);
std::string Dump(const nlohmann::ordered_json& j, int indent = -1);

// Sets a record member only when the value is not its type's empty value ("", 0, false): the
// documents leave such members out.
template <class T>
void SetUnlessEmpty(nlohmann::ordered_json& j, const char* key, const T& value) {
  if (value != T{}) j[key] = value;
}

}  // namespace util

namespace util {

// Reading the way the documents are read: unknown keys are ignored, a missing or null member
// leaves the field at its zero value, a member of the wrong type throws nlohmann's type_error,
// which Decode turns into an Error.
template <class T>
void Member(const nlohmann::json& j, const char* key, T& out) {
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
  }
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

// A time member is RFC 3339 text with any offset; another type or text is refused. Writers choose
// UTC or local time themselves (FormatRFC3339UTC / FormatRFC3339Local).
void from_json(const nlohmann::json& j, Time& t);

// Parses one JSON value and fills a T through its from_json; a syntax or type error becomes the
// returned Error.
template <class T>
Result<T> Decode(std::string_view text) {
  try {
    T out{};
    nlohmann::json::parse(text).get_to(out);
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

}  // namespace util

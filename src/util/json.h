#pragma once
// JSON conventions. Records are nlohmann::ordered_json (members stay in the order they were
// set, i.e. declaration order); objects built from a table are nlohmann::json, whose keys are
// kept in ascending byte order. Either way, write them through Dump.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

namespace detail {

template <class T>
struct listOf : std::false_type {};
template <class T>
struct listOf<std::vector<T>> : std::true_type {
  using element = T;
};

// nlohmann would truncate a fraction and wrap a number that does not fit; an integer field
// (also inside a list) takes only a whole number within its range.
template <class T>
void checkWhole(const nlohmann::json& j) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (j.is_number_float()) {
      throw nlohmann::json::type_error::create(302, "type must be an integer, but is " + j.dump(), &j);
    }
    const bool fits = j.is_number_unsigned()  ? std::in_range<T>(j.get<uint64_t>())
                      : j.is_number_integer() ? std::in_range<T>(j.get<int64_t>())
                                              : true;  // another type: get_to refuses it
    if (!fits) throw nlohmann::json::out_of_range::create(406, "integer " + j.dump() + " out of range", &j);
  } else if constexpr (listOf<T>::value) {
    if (j.is_array()) {
      for (const auto& e : j) checkWhole<typename listOf<T>::element>(e);
    }
  }
}

}  // namespace detail

// Reading the way the documents are read: unknown keys are ignored, a missing or null member
// leaves the field at its zero value, a member of the wrong type throws nlohmann's type_error,
// which Decode turns into an Error. An integer field refuses a number with a fraction or an
// exponent (1.5, 2.0, 1e3) and one beyond its range.
template <class T>
void Member(const nlohmann::json& j, const char* key, T& out) {
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
  }
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  detail::checkWhole<T>(*it);
  it->get_to(out);
}

// A time member is RFC 3339 text with any offset; another type or text is refused. Writers choose
// UTC or local time themselves (FormatRFC3339UTC / FormatRFC3339Local).
void from_json(const nlohmann::json& j, Time& t);

// No document the program reads nests anywhere near this deep. A text that does is refused while
// it is parsed, at the first container beyond the limit: its tree would otherwise cost tens of
// bytes of memory for each byte of text.
inline constexpr size_t kMaxJSONDepth = 64;

// Parses one JSON value like nlohmann::json::parse (strict, no comments), but throws nlohmann's
// out_of_range error at the first object or array nested deeper than kMaxJSONDepth, before the
// rest is read.
nlohmann::json ParseJSON(std::string_view text);

// Parses one JSON value and fills a T through its from_json; a syntax or type error, or nesting
// deeper than kMaxJSONDepth, becomes the returned Error.
template <class T>
Result<T> Decode(std::string_view text) {
  try {
    T out{};
    ParseJSON(text).get_to(out);
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

}  // namespace util

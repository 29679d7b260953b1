#pragma once
// JSON conventions. Records are nlohmann::ordered_json (members stay in the order they were
// set, i.e. declaration order); objects built from a table are nlohmann::json, whose keys are
// kept in ascending byte order. Either way, write them through Dump.
#include <nlohmann/json.hpp>

#include <string>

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

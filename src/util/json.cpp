#include "util/json.h"

namespace util {

namespace {

// The markup characters can only stand inside strings in serialised JSON, so escaping them on
// the whole text is exact.
std::string escapeMarkup(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xa8' || in[i + 2] == '\xa9')) {
      out += in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

template <class J>
std::string dump(const J& j, int indent) {
  return escapeMarkup(j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

}  // namespace

std::string Dump(const nlohmann::json& j, int indent) { return dump(j, indent); }

void from_json(const nlohmann::json& j, Time& t) {
  if (!j.is_string()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be string, but is ") + j.type_name(), &j);
  }
  auto parsed = ParseRFC3339(j.get_ref<const std::string&>());
  if (!parsed) throw nlohmann::json::other_error::create(501, parsed.error().Message(), &j);
  t = *parsed;
}
std::string Dump(const nlohmann::ordered_json& j, int indent) { return dump(j, indent); }

}  // namespace util

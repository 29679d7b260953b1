/*
 * Wraps nlohmann's serialiser and parser with the program's rules. Dump runs nlohmann's dump and
 * then escapes markup characters and the two line separators. ParseJSON feeds nlohmann's own
 * tree-building SAX handler through depthLimited, which counts open containers and halts the parse
 * at the first one past kMaxJSONDepth. from_json reads a Time from RFC 3339 text.
 */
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
  // The arguments are a space as the indent character, false for ensure_ascii so that non-ASCII
  // text stays as UTF-8, and the replace handler so that invalid UTF-8 becomes U+FFFD instead of
  // throwing.
  return escapeMarkup(j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

}  // namespace

std::string Dump(const nlohmann::json& j, int indent) { return dump(j, indent); }

namespace {

// Builds the tree as nlohmann's own parser does, counting the open containers: one too many
// stops the parser where it stands.
class depthLimited {
 public:
  using json = nlohmann::json;
  explicit depthLimited(json& out) : dom_(out) {}

  bool tooDeep() const { return tooDeep_; }

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  // The depth check runs before the inner handler opens the container, so a container that is too
  // deep is never built. With a limit of 64, the 65th nested opening returns false.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool end_object() {
    depth_--;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    depth_--;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    return dom_.parse_error(at, token, e);  // throws it
  }

 private:
  bool enter() {
    if (++depth_ <= kMaxJSONDepth) return true;
    tooDeep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  size_t depth_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

nlohmann::json ParseJSON(std::string_view text) {
  nlohmann::json out;
  depthLimited sax(out);
  const bool parsed = nlohmann::json::sax_parse(text, &sax);
  // This is checked before the parse result because stopping for depth also makes sax_parse return
  // false, and would otherwise show only as the general error below.
  if (sax.tooDeep()) {
    throw nlohmann::json::out_of_range::create(
        499, "JSON nested deeper than " + std::to_string(kMaxJSONDepth) + " levels", nullptr);
  }
  if (!parsed) throw nlohmann::json::other_error::create(501, "JSON text not parsed", nullptr);
  return out;
}

void from_json(const nlohmann::json& j, Time& t) {
  if (!j.is_string()) {
    // A non-string value and unreadable RFC 3339 text both throw nlohmann exceptions, which Decode
    // catches and turns into an Error.
    throw nlohmann::json::type_error::create(302, std::string("type must be string, but is ") + j.type_name(), &j);
  }
  auto parsed = ParseRFC3339(j.get_ref<const std::string&>());
  if (!parsed) throw nlohmann::json::other_error::create(501, parsed.error().Message(), &j);
  t = *parsed;
}
std::string Dump(const nlohmann::ordered_json& j, int indent) { return dump(j, indent); }

}  // namespace util

/*
 * Form-encodes a Query as one key=value pair per value, joined by '&'. The map's ascending key
 * order and each key's order of values fix the output.
 */
#include "syncer/site/query.h"

namespace syncer {

namespace {

void escape(std::string& out, const std::string& s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    // Unreserved bytes pass unchanged and a blank becomes '+'. Any other byte becomes %XX in
    // upper-case hex; for example, '/' (0x2F) becomes %2F.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

}  // namespace

std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [key, values] : q) {
    // A key whose list of values is empty writes nothing at all.
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      escape(out, key);
      out.push_back('=');
      escape(out, v);
    }
  }
  return out;
}

}  // namespace syncer

/*
 * Scans JSON without building a tree. jsonValueEnd is fed a stream's chunks in order and reports
 * where the first value starts and ends, so a transfer can stop there; its state (state_, depth_,
 * inString_, escape_ and fed_, the bytes fed so far) carries from call to call. Positions that
 * feed returns are relative to the chunk just passed, while start() is absolute. memberText and
 * arrayMemberElements cut a member's raw text out of an object that a parser has already accepted.
 */
#include "syncer/site/json_scan.h"

#include <nlohmann/json.hpp>

#include <string>

namespace syncer {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool endsScalar(char c) {
  return isSpace(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"';
}

}  // namespace

// base is the absolute offset of this chunk's first byte. Example: feeding "  {\"a\":1" sets start
// to 2 and returns nothing; feeding "}" next returns 1.
std::optional<size_t> jsonValueEnd::feed(std::string_view chunk) {
  size_t base = fed_;
  fed_ += chunk.size();
  for (size_t i = 0; i < chunk.size(); i++) {
    char c = chunk[i];
    switch (state_) {
      case State::Done:
        // After the end, later calls return nothing, but fed_ still grows.
        return std::nullopt;
      case State::Before:
        if (isSpace(c)) break;
        start_ = base + i;
        if (c == '{' || c == '[') {
          state_ = State::Container;
          depth_ = 1;
        } else if (c == '"') {
          state_ = State::String;
        } else if (endsScalar(c)) {
          // Not a value at all; the parser reports it.
          state_ = State::Done;
          // A stray delimiter such as ']' ends the scan just past itself, so the parser gets that
          // byte and reports it.
          return i + 1;
        } else {
          state_ = State::Scalar;
        }
        break;
      case State::String:
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          state_ = State::Done;
          return i + 1;
        }
        break;
      case State::Scalar:
        if (endsScalar(c)) {
          state_ = State::Done;
          // The delimiter is not part of the scalar, so the end is i, not i + 1.
          return i;
        }
        break;
      case State::Container:
        // Strings inside a container are tracked so that brackets within them leave depth_ alone.
        // escape_ is shared with the String state; only one of the two is ever active.
        if (inString_) {
          if (escape_) {
            escape_ = false;
          } else if (c == '\\') {
            escape_ = true;
          } else if (c == '"') {
            inString_ = false;
          }
        } else if (c == '"') {
          inString_ = true;
        } else if (c == '{' || c == '[') {
          depth_++;
        } else if (c == '}' || c == ']') {
          // Example "[{}]": depth goes 1, 2, 1, 0, and the last byte returns i + 1 = 4.
          if (--depth_ == 0) {
            state_ = State::Done;
            return i + 1;
          }
        }
        break;
    }
  }
  return std::nullopt;
}

namespace {

// A scanner over text that a JSON parser has accepted, so it checks nothing.
class Scanner {
 public:
  // Its input has already passed a parser; at() returns '\0' past the end, which stops the
  // callers' loops.
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t skipSpace(size_t i) const {
    while (i < s_.size() && isSpace(s_[i])) i++;
    return i;
  }
  // i at the opening quote; the position just past the closing quote.
  size_t skipString(size_t i) const {
    for (i++; i < s_.size(); i++) {
      // A backslash skips the next byte, so \" does not close the string; an unclosed string runs
      // to the end.
      if (s_[i] == '\\') {
        i++;
      } else if (s_[i] == '"') {
        return i + 1;
      }
    }
    return s_.size();
  }
  size_t skipValue(size_t i) const {
    if (i >= s_.size()) return i;
    char c = s_[i];
    if (c == '"') return skipString(i);
    if (c == '{' || c == '[') {
      // depth starts at 0 because the loop sees the opening bracket first.
      size_t depth = 0;
      while (i < s_.size()) {
        char d = s_[i];
        if (d == '"') {
          i = skipString(i);
          continue;
        }
        if (d == '{' || d == '[') depth++;
        if ((d == '}' || d == ']') && --depth == 0) return i + 1;
        i++;
      }
      return i;
    }
    while (i < s_.size() && !endsScalar(s_[i])) i++;
    return i;
  }
  char at(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  std::string_view slice(size_t from, size_t to) const { return s_.substr(from, to - from); }

 private:
  std::string_view s_;
};

// The text of a JSON string token, escapes resolved.
std::string keyText(std::string_view token) {
  if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
  try {
    return nlohmann::json::parse(token).get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

}  // namespace

// Walks the members in order and skips every value. With duplicate keys the last one wins, since
// found is overwritten. An absent key and text that is not an object both give nullopt.
std::optional<std::string_view> memberText(std::string_view object, std::string_view key) {
  Scanner s(object);
  size_t i = s.skipSpace(0);
  if (s.at(i) != '{') return std::nullopt;
  i = s.skipSpace(i + 1);
  std::optional<std::string_view> found;
  while (s.at(i) == '"') {
    size_t keyEnd = s.skipString(i);
    bool wanted = keyText(s.slice(i, keyEnd)) == key;
    i = s.skipSpace(keyEnd);
    if (s.at(i) != ':') return std::nullopt;
    i = s.skipSpace(i + 1);
    size_t valueEnd = s.skipValue(i);
    // For example, a key followed by ':' and then '}' has no value text.
    if (valueEnd == i) return std::nullopt;  // not what a parser accepts
    if (wanted) found = s.slice(i, valueEnd);
    i = s.skipSpace(valueEnd);
    if (s.at(i) == ',') i = s.skipSpace(i + 1);
  }
  return found;
}

// Returns each element's raw text. A member that is absent or not an array gives nullopt; "[]"
// gives an empty vector.
std::optional<std::vector<std::string_view>> arrayMemberElements(std::string_view object, std::string_view key) {
  auto value = memberText(object, key);
  if (!value || value->empty() || value->front() != '[') return std::nullopt;
  Scanner s(*value);
  std::vector<std::string_view> elements;
  // Position 0 is the '[' that memberText's slice starts with.
  size_t e = s.skipSpace(1);
  while (e < value->size() && s.at(e) != ']') {
    size_t end = s.skipValue(e);
    if (end == e) return std::nullopt;  // not what a parser accepts
    elements.push_back(s.slice(e, end));
    e = s.skipSpace(end);
    if (s.at(e) == ',') e = s.skipSpace(e + 1);
  }
  return elements;
}

}  // namespace syncer

#pragma once
// Byte-level helpers over JSON text: where the first value of a stream ends, and where each
// element of an object's array member lies.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace syncer {

// Fed a body chunk by chunk, tells where the first JSON value ends, so that nothing after it
// needs to be read. It only tracks strings and nesting; the parser decides validity.
class jsonValueEnd {
 public:
  // The offset within chunk just past the first value, once it ends in this chunk.
  std::optional<size_t> feed(std::string_view chunk);
  // Whether the value has begun, and where in the stream (after leading blanks).
  bool begun() const { return state_ != State::Before; }
  size_t start() const { return start_; }

 private:
  enum class State { Before, Container, String, Scalar, Done };
  State state_ = State::Before;
  size_t depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
  size_t fed_ = 0;  // bytes of the stream before the current chunk
  size_t start_ = 0;
};

// In the text of a JSON object that a parser has accepted, the text of member `key`'s value
// (the last such member, as the parser keeps the last of equal keys); nothing when missing.
std::optional<std::string_view> memberText(std::string_view object, std::string_view key);

// In the text of a JSON object that a parser has accepted, the texts of the elements of the
// array held by member `key` (the last such member, as the parser keeps the last of equal
// keys); nothing when the member is missing or not an array.
std::optional<std::vector<std::string_view>> arrayMemberElements(std::string_view object, std::string_view key);

}  // namespace syncer

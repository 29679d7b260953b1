#pragma once
// A job failure with a short machine code beside its user-facing message. It travels as the
// payload of a util::Error whose text is the message alone.
#include <fmt/format.h>

#include <string>

#include "util/error.h"

namespace util {

struct CodedError {
  std::string Code;
  std::string Message;
};

// The error for a code and a message built from the format and its arguments.
template <class... Args>
util::Error coded(std::string code, fmt::format_string<Args...> f, Args&&... args) {
  std::string message = fmt::format(f, std::forward<Args>(args)...);
  return util::Error::WithPayload(message, CodedError{std::move(code), message});
}

}  // namespace util

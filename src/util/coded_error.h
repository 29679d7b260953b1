#pragma once
// A failure with a machine code beside its user-facing message. It travels as the payload of a
// util::Error whose text is the message alone, so it passes any wrapping unchanged.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "util/code.h"
#include "util/error.h"

namespace util {

struct CodedError {
  util::Code Code = util::Code::Other;
  std::string Message;
};

// The error for a code and a message built from the format and its arguments.
template <class... Args>
util::Error coded(util::Code code, fmt::format_string<Args...> f, Args&&... args) {
  std::string message = fmt::format(f, std::forward<Args>(args)...);
  return util::Error::WithPayload(message, CodedError{code, message});
}

// The same, keeping cause in the chain so that it stays testable by identity.
inline util::Error codedWithCause(util::Code code, std::string message, util::Error cause) {
  return util::Error::WithPayload(message, CodedError{code, message}, std::move(cause));
}

// The code of the first coded link of the chain, or nothing.
inline std::optional<util::Code> CodeOf(const util::Error& err) {
  if (const auto* c = err.As<CodedError>()) return c->Code;
  return std::nullopt;
}

}  // namespace util

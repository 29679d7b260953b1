#include "desktop/api/refuse.h"

#include <utility>

#include "util/guard.h"

namespace desktop {

util::Error refuse(std::string code, std::string message) {
  return util::Error::WithPayload(message, util::CodedError{std::move(code), message});
}

util::Error refuse(std::string code, util::Error cause) {
  std::string message = cause.Message();
  return util::Error::WithPayload(message, util::CodedError{std::move(code), message}, std::move(cause));
}

std::string answerCode(const util::Error& err, Uncoded uncoded) {
  if (const auto* coded = err.As<util::CodedError>()) return coded->Code;
  if (uncoded == Uncoded::Message && !err.Is(util::ErrFault)) return err.Message();
  return "other";
}

}  // namespace desktop

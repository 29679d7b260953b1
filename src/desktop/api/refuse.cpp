/*
 * Builds coded refusals and maps an error back to the code an answer carries. The message goes in
 * as the argument to a "{}" pattern, so its own text is never used as the pattern.
 */
#include "desktop/api/refuse.h"

#include <utility>

#include "util/guard.h"

namespace desktop {

util::Error refuse(util::Code code, std::string message) {
  return util::coded(code, "{}", message);
}

util::Error refuse(util::Code code, util::Error cause) {
  std::string message = cause.Message();
  return util::codedWithCause(code, std::move(message), std::move(cause));
}

std::string answerCode(const util::Error& err, Uncoded uncoded) {
  if (auto code = util::CodeOf(err)) return std::string(util::Name(*code));
  if (uncoded == Uncoded::Message && !err.Is(util::ErrFault)) return err.Message();
  return std::string(util::Name(util::Code::Other));
}

}  // namespace desktop

/*
 * Logs a multi-line fault message in full and passes on an error that keeps only its first line.
 */
#include "syncer/fault_log.h"

#include <string>

#include "util/guard.h"
#include "util/log.h"

namespace syncer {

util::Error logFault(std::string_view what, util::Error err) {
  const std::string& message = err.Message();
  const size_t end = message.find('\n');
  // A fault whose message has one line passes through unlogged and unchanged.
  if (!err.Is(util::ErrFault) || end == std::string::npos) return err;
  util::Logf("{}: {}", what, message);
  return util::Error::Wrapped(message.substr(0, end), std::move(err));
}

}  // namespace syncer

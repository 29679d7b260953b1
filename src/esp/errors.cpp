/*
 * Builds the error for a failure the chip reported, with readable text and a CommandError payload
 * that holds both status bytes.
 */
#include "esp/errors.h"

#include <fmt/format.h>

namespace esp {

util::Error MakeCommandError(std::string what, unsigned char status, unsigned char code) {
  std::string msg = fmt::format("failed to {} (status {:02x} {:02x})", what, status, code);
  return util::Error::WithPayload(std::move(msg), CommandError{std::move(what), {status, code}});
}

}  // namespace esp

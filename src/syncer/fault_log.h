#pragma once
// Faults in the documents the web page reads: their stack traces are for the developer.
#include <string_view>

#include "util/error.h"

namespace syncer {

// A fault (util::ErrFault) whose message carries a stack trace: the whole message goes to the
// log after `what`, and the error that goes on keeps only the message's first line (still a
// fault by identity). Any other error comes back as it is.
util::Error logFault(std::string_view what, util::Error err);

}  // namespace syncer

#pragma once
// A handler's refusal: an error with the code the web page knows (util::CodedError), which
// passes any wrapping unchanged, and the message the page shows.
#include <string>

#include "util/code.h"
#include "util/coded_error.h"
#include "util/error.h"

namespace desktop {

// A refusal with a message of its own.
util::Error refuse(util::Code code, std::string message);
// A refusal that shows the cause's message and keeps the cause in its chain.
util::Error refuse(util::Code code, util::Error cause);

// How an answer names an error that carries no code.
enum class Uncoded {
  Other,    // "other"
  Message,  // its message is its code; a fault is still "other"
};

// The code an answer gives the error: the name of its own code when it has one, else as
// `uncoded` says.
std::string answerCode(const util::Error& err, Uncoded uncoded);

}  // namespace desktop

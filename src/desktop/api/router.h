#pragma once
// The JSON API below "/api/": 5 GET and 17 POST endpoints.
#include "desktop/api/services.h"
#include "desktop/http/message.h"

namespace desktop {

// Answers one API request (the token has been checked). GET and POST paths are matched whole;
// a POST body is read before its path is looked at, so a broken one answers "request" whatever
// the path. A handler's refusal answers 400 with its code ("no_index": 404); a fault answers
// "other" in place of whatever the handler had written.
void ServeAPI(Services& s, Response& res, Request& req);

}  // namespace desktop

#pragma once
// The range and conditional cases of content serving, shared by the test that calls the handler
// directly and the one that goes through the loopback listener: both must answer alike.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/time.h"

namespace desktoptest {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Every case serves kContent under kName, modified at kModTime.
extern const std::string kContent;
inline constexpr std::string_view kName = "photo.webp";
util::Time ModTime();               // has a fraction of a second, which HTTP dates drop
std::string ModTimeText(int delta);  // the HTTP date of ModTime() + delta seconds

struct ServeCase {
  std::string name;
  std::string method = "GET";
  Fields request;    // request header fields
  std::string etag;  // the validator set before serving; "" for none
  int status = 200;
  Fields want;  // response header values; "" means the field must be absent
  // The body: (start, length) stretches of kContent, one per part of a multipart answer.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  bool multipart = false;
};

std::vector<ServeCase> ServeCases();

struct Part {
  Fields headers;
  std::string data;
};

// Splits a multipart body the way a client reads it; an empty result with `error` set when the
// body is not well formed.
std::vector<Part> ParseMultipart(std::string_view contentType, std::string_view body, std::string& error);

// Checks an answer against the case (status, header values, body; Content-Length must equal the
// length of the body a GET carries).
void ExpectServed(const ServeCase& c, int status, const std::function<std::string(std::string_view)>& header,
                  const std::string& body);

}  // namespace desktoptest

#pragma once
// Serving a file the way an ordinary static file server does: content type, validators and
// conditional requests, byte ranges (single and multipart), no body for HEAD.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "desktop/http/message.h"
#include "platform/fd.h"
#include "util/error.h"
#include "util/time.h"

namespace desktop {

// Content read at any offset; one Content may serve many responses at once.
class Content {
 public:
  virtual ~Content() = default;
  virtual uint64_t Size() const = 0;
  // Up to out.size() bytes from offset; fewer only where the content ends.
  virtual util::Result<size_t> ReadAt(uint64_t offset, std::span<char> out) const = 0;
};

// Bytes that outlive every response, such as the files carried inside the program.
std::shared_ptr<const Content> StaticContent(std::string_view bytes);

// An open file of the given size; the file closes when the last response using it is done.
// `path` only names the file in errors.
std::shared_ptr<const Content> FileContent(platform::Fd fd, uint64_t size, std::string path);

inline constexpr util::Sentinel ErrNotRegularFile{"not a regular file"};

struct OpenedFile {
  std::shared_ptr<const Content> content;
  util::Time modTime;
};

// Opens a regular file for serving. Anything else (a folder, a device, a pipe) fails with
// ErrNotRegularFile, and opening never waits for a pipe's writer.
util::Result<OpenedFile> OpenRegularFile(const std::string& path);
// The same for a file already opened (non-blocking, for the same reason).
util::Result<OpenedFile> RegularFile(platform::Fd fd, const std::string& path);

// A strong validator for the bytes: a quoted hex digest, the same in every run.
std::string ContentETag(std::string_view bytes);

// Answers req with the content. `name` gives the content type by its extension (else the
// first bytes decide) unless res already has a Content-Type. `modTime` (zero: unknown) gives
// Last-Modified and answers If-Modified-Since, If-Unmodified-Since and date If-Range. An ETag
// header set on res before the call is the entity tag for If-None-Match, If-Match and If-Range;
// without one those never match. Honours single and multiple byte ranges; HEAD gets every
// header and no body. File bodies are streamed, never read whole.
void ServeContent(const Request& req, Response& res, std::string_view name, util::Time modTime,
                  std::shared_ptr<const Content> content);

}  // namespace desktop

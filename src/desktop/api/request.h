#pragma once
// The one body record every POST endpoint reads.
#include <optional>
#include <string>

#include "desktop/http/message.h"
#include "util/error.h"

namespace desktop {

// How library/set changes the library folder: "move" moves the library there (when there is one
// to move); any other mode switches to the folder.
enum class LibrarySetMode { Switch, Move };

// The folder reveal shows: "backup", "restore-session" and "play" name theirs; any other target
// is the library folder.
enum class RevealTarget { Library, Backup, RestoreSession, Play };

struct apiRequest {
  std::string Language;
  std::string Dir;
  LibrarySetMode Mode = LibrarySetMode::Switch;
  std::string Slug;
  std::string Port;
  RevealTarget Target = RevealTarget::Library;
  std::optional<bool> FullBackup;  // absent or null is not false
};

// The most of a POST body that is read.
inline constexpr size_t kMaxRequestBody = size_t{1} << 20;

// Reads one JSON value from the body (at most kMaxRequestBody bytes; nothing after the value is
// read) into the record. An empty body leaves every member empty; a broken body, a value that
// is not an object, a member of the wrong type or a body past the limit is an error.
util::Result<apiRequest> decodeRequest(Body& body);

}  // namespace desktop

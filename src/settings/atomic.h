#pragma once
// The one writer of the JSON files the program keeps: a reader sees the previous document or the
// new one, never a mix, and a crash or power cut leaves one of the two.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "platform/fd.h"
#include "util/error.h"

namespace settings {

// JSON text a caller encoded itself (to embed a received text verbatim); written as given.
struct EncodedJSON {
  std::string_view text;
};

// The indentation of the documents written here.
inline constexpr int kJSONIndent = 2;

// Writes the value with two blanks of indentation and no final line break through
// platform::ReplaceFile with mode 0600: a fresh hidden temporary file beside the target ("." +
// base name + ".tmp." + a random number), flushed to disk, renamed over the target, and the
// folder synced. The target's folder is created (0755) when missing. No temporary file is left
// behind after a failure. Writers of one file keep their writes apart themselves: concurrent
// writes each use their own temporary file and the last rename wins.
util::Status WriteJSONAtomic(const std::string& path, const nlohmann::ordered_json& value);
util::Status WriteJSONAtomic(const std::string& path, EncodedJSON json);
// The same for the file `name` in an open folder (platform::ReplaceFileAt): the temporary and the
// rename stay in that folder, and a link at the name is replaced, never written through.
util::Status WriteJSONAtomic(const platform::Folder& dir, std::string_view name, EncodedJSON json);

// Removes the temporary files that writes of path left behind when the process died between
// creating and renaming them: regular files (never links or folders) in path's folder named
// exactly as WriteJSONAtomic names them. Call it only while no write of path can be under way.
// Errors are ignored: a file left is tried again next time.
void RemoveStaleTemporaries(const std::string& path);
// The same for the file `name` in an open folder.
void RemoveStaleTemporaries(const platform::Folder& dir, std::string_view name);

}  // namespace settings

#pragma once
// The one writer of the plays' metadata files: every read-modify-write of a play's "meta.json"
// runs under that play's own lock, so two steps of one play never lose each other's part, while
// the writes of different plays (each flushed to disk) go on side by side.
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "library/library.h"
#include "syncer/meta.h"
#include "util/error.h"

namespace syncer {

class MetaStore {
 public:
  MetaStore() = default;
  MetaStore(const MetaStore&) = delete;
  MetaStore& operator=(const MetaStore&) = delete;

  // Reads the play's record (or starts an empty one), puts in the remote text when given, runs
  // the change on the local part, stamps it and replaces the file.
  util::Status Update(const library::Library& lib, std::string_view slug, std::optional<std::string_view> remote,
                      const std::function<void(localState&)>& change);

 private:
  // A play's lock, there while someone uses it.
  struct playLock {
    std::mutex mu;
    size_t users = 0;
  };
  class held;

  std::mutex tableMu_;  // guards locks_; taken alone, never while a play's lock is waited for
  // By play folder; a map keeps each entry in place while others come and go.
  std::map<std::string, playLock, std::less<>> locks_;
};

}  // namespace syncer

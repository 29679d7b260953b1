#pragma once
// The one writer of the plays' metadata files: every read-modify-write of a "meta.json" runs
// under its lock, so two steps of one play never lose each other's part.
#include <functional>
#include <mutex>
#include <optional>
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
  std::mutex mu_;  // taken alone
};

}  // namespace syncer

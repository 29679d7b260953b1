#pragma once
// What stands at a library's index file: enough to tell whether it changed since a read of it
// failed, without reading it.
#include <cstdint>
#include <string>

namespace desktop {

struct IndexIdentity {
  bool present = false;  // something stands there; a link counts as itself
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified = 0;  // nanoseconds since the epoch
  // Of the file's status: a change of owner or mode (which may have refused the read), or a
  // rewrite in place whose size and modification time were put back, changes nothing else.
  int64_t changed = 0;

  friend bool operator==(const IndexIdentity&, const IndexIdentity&) = default;
};

// The index file of the library at root, looked at in the root folder opened (a link there is
// followed: the user chose it) without following a link at the file itself. Absent when the root
// or the file cannot be looked at.
IndexIdentity LookAtIndex(const std::string& root);

}  // namespace desktop

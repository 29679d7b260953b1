#pragma once
// The plays of one firmware phase, taken front first by the firmware workers; a slug the user
// asked for jumps the line, and a play that met the rate limit goes back to the front.
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "syncer/site/listing.h"
#include "syncer/firmware_rules.h"
#include "syncer/meta.h"
#include "util/error.h"

namespace syncer {

// slug -> the play's metadata file as read when the sync began, of which the firmware phase reads
// the local part; plays without one are absent.
using metaTable = std::map<std::string, metaFile>;

// Holds references: the plays must outlive the queue.
class fwQueue {
 public:
  explicit fwQueue(std::span<const remotePlay> plays);
  fwQueue(const fwQueue&) = delete;
  fwQueue& operator=(const fwQueue&) = delete;

  // The first play with the preferred slug when there is one (the others keep their order),
  // else the front play; null when the queue is empty. A preferred slug not in the queue is
  // dropped.
  const remotePlay* pop(std::string_view prefer);
  void pushFront(const remotePlay* play);
  bool empty();

 private:
  std::mutex mu_;  // taken alone
  std::deque<const remotePlay*> items_;
};

}  // namespace syncer

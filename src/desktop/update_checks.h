#pragma once
// The catalog update checks the server starts, each on a thread of its own; they are cancelled
// and joined when this goes.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/catalog_cache.h"
#include "syncer/manager.h"
#include "util/context.h"
#include "util/error.h"

namespace desktop {

class UpdateChecks {
 public:
  UpdateChecks(syncer::Manager& sync, CatalogCache& catalog) : sync_(sync), catalog_(catalog) {}
  // Cancels the running checks and waits for them.
  ~UpdateChecks();
  UpdateChecks(const UpdateChecks&) = delete;
  UpdateChecks& operator=(const UpdateChecks&) = delete;

  // Starts one check of the library at dir, with a 30 s limit, and returns at once: its thread
  // waits for the index when it is being read (one check waits for each folder), and ends when
  // there is none or another folder is chosen meanwhile. Without a folder nothing starts. A
  // thread the system refuses is the error (util::ErrFault).
  util::Status Start(const std::string& dir);

 private:
  struct Check {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };

  syncer::Manager& sync_;
  CatalogCache& catalog_;
  const util::Context life_ = util::Context::Background().WithCancel();
  std::mutex mu_;
  std::vector<Check> checks_;
  std::set<std::string> awaiting_;  // the folders whose index a check started waits for
};

}  // namespace desktop

#pragma once
// Index reads as the server makes them (through its IndexReader seam), counted, one of which
// the test can hold: armed, the next read takes what the file holds and then waits until
// released; armed to throw, it then throws, as a flaw in the reader would.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "desktop/catalog_cache.h"
#include "library/library.h"

namespace desktoptest {

class HeldReads {
 public:
  // The reader the server keeps shares what it waits on, so a load that the server still runs
  // after the test's end reads no freed memory; a read held then goes on, so the server can end.
  ~HeldReads() { Release(); }
  desktop::IndexReader Reader() {
    return [holds = holds_](const library::Library& lib) { return read(*holds, lib); };
  }
  // Holds the next read (again), until the next Release.
  void Arm(bool throws = false) {
    std::lock_guard lock(holds_->mu);
    holds_->armed = true;
    holds_->throws = throws;
    holds_->held = holds_->released = false;
  }
  // Whether a read is held now, or was and has been released.
  bool Held() {
    std::lock_guard lock(holds_->mu);
    return holds_->held;
  }
  void Release() {
    std::lock_guard lock(holds_->mu);
    holds_->released = true;
    holds_->cv.notify_all();
  }
  // Reads begun so far.
  int Count() {
    std::lock_guard lock(holds_->mu);
    return holds_->reads;
  }

 private:
  struct holds {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false, throws = false, held = false, released = false;
    int reads = 0;
  };

  static util::Result<library::Index> read(holds& h, const library::Library& lib) {
    {
      std::lock_guard lock(h.mu);
      h.reads++;
    }
    auto index = lib.LoadIndex();
    std::unique_lock lock(h.mu);
    if (!h.armed) return index;
    h.armed = false;
    h.held = true;
    h.cv.wait(lock, [&] { return h.released; });
    if (h.throws) throw std::runtime_error("the reader broke");
    return index;
  }

  std::shared_ptr<holds> holds_ = std::make_shared<holds>();
};

}  // namespace desktoptest

#pragma once
// A bound on bytes that many holders keep at once: each counts what it keeps, and gives it back
// when it lets go.
#include <atomic>
#include <cstddef>

namespace desktop {

class HeldBytes {
 public:
  explicit HeldBytes(size_t max) : max_(max) {}

  // Counts n more bytes as held; false, counting nothing, when that would pass the bound.
  bool Take(size_t n) {
    size_t now = held_.load();
    do {
      if (n > max_ || now > max_ - n) return false;
    } while (!held_.compare_exchange_weak(now, now + n));
    return true;
  }
  void Give(size_t n) { held_ -= n; }
  bool Full() const { return held_.load() >= max_; }
  size_t Held() const { return held_.load(); }

 private:
  const size_t max_;
  std::atomic<size_t> held_{0};
};

}  // namespace desktop

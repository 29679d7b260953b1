#pragma once
// A bound on bytes that many holders keep at once: each counts what it keeps, and gives it back
// when it lets go.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// A buffer whose whole room counts against a bound: counted before it is made, and given back only
// once it is freed, so that the count goes wherever the buffer goes. Bytes are added only within
// its room, which never grows.
class CountedBytes {
 public:
  CountedBytes() = default;
  // Bytes that no bound counts.
  explicit CountedBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  CountedBytes(CountedBytes&& other) noexcept { take(other); }
  CountedBytes& operator=(CountedBytes&& other) noexcept {
    if (this != &other) {
      free();
      take(other);
    }
    return *this;
  }
  ~CountedBytes() { free(); }

  // An empty buffer of at least `room` bytes, its whole room counted; nothing when the bound
  // has no room for it.
  static std::optional<CountedBytes> Make(HeldBytes& held, size_t room);

  const std::string& Bytes() const { return bytes_; }
  size_t Size() const { return bytes_.size(); }
  // What the bound counts for these bytes: 0 for uncounted ones.
  size_t Counted() const { return counted_; }
  // Adds the bytes when they fit in the room; false, adding none, when they do not.
  bool Append(std::string_view bytes);

 private:
  void free() {
    bytes_ = std::string();
    if (held_) held_->Give(counted_);
    held_ = nullptr;
    counted_ = 0;
  }
  void take(CountedBytes& other) {
    bytes_ = std::move(other.bytes_);
    other.bytes_ = std::string();
    held_ = std::exchange(other.held_, nullptr);
    counted_ = std::exchange(other.counted_, 0);
  }

  std::string bytes_;
  HeldBytes* held_ = nullptr;
  size_t counted_ = 0;
};

}  // namespace desktop

#pragma once
// A bound on bytes that many holders keep at once: each counts what it keeps, and gives it back
// when it lets go.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/pages.h"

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
  size_t Held() const { return held_.load(); }

 private:
  const size_t max_;
  std::atomic<size_t> held_{0};
};

// Bytes of a bound counted from when they are taken until the share goes, wherever it is moved.
class HeldShare {
 public:
  HeldShare() = default;
  HeldShare(HeldShare&& other) noexcept
      : held_(std::exchange(other.held_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  HeldShare& operator=(HeldShare&& other) noexcept {
    if (this != &other) {
      giveBack();
      held_ = std::exchange(other.held_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  HeldShare(const HeldShare&) = delete;
  HeldShare& operator=(const HeldShare&) = delete;
  ~HeldShare() { giveBack(); }

  // n bytes counted; nothing when the bound has no room for them.
  static std::optional<HeldShare> Take(HeldBytes& held, size_t n) {
    if (!held.Take(n)) return std::nullopt;
    HeldShare share;
    share.held_ = &held;
    share.size_ = n;
    return share;
  }
  size_t Size() const { return size_; }

 private:
  void giveBack() {
    if (held_) held_->Give(size_);
    held_ = nullptr;
    size_ = 0;
  }

  HeldBytes* held_ = nullptr;
  size_t size_ = 0;
};

// A buffer whose whole room counts against a bound: counted before it is made, and given back only
// once it is freed, so that the count goes wherever the buffer goes. Bytes are added only within
// its room, which never grows. Its pages go back to the system as it is freed, so that what the
// bound counts is what the process holds: the allocator would keep them.
class CountedBytes {
 public:
  CountedBytes() = default;
  // Bytes that no bound counts.
  explicit CountedBytes(std::string bytes) : plain_(std::move(bytes)) {}
  CountedBytes(CountedBytes&& other) noexcept
      : share_(std::move(other.share_)),
        pages_(std::move(other.pages_)),
        size_(std::exchange(other.size_, 0)),
        plain_(std::exchange(other.plain_, std::string())) {}
  CountedBytes& operator=(CountedBytes&& other) noexcept {
    if (this != &other) {
      pages_ = std::move(other.pages_);  // the pages held until now are unmapped first,
      share_ = std::move(other.share_);  // and their count given back after
      size_ = std::exchange(other.size_, 0);
      plain_ = std::exchange(other.plain_, std::string());
    }
    return *this;
  }
  CountedBytes(const CountedBytes&) = delete;
  CountedBytes& operator=(const CountedBytes&) = delete;

  // An empty buffer of at least `room` bytes, its whole room counted; nothing when the bound
  // has no room for it, or the system no memory.
  static std::optional<CountedBytes> Make(HeldBytes& held, size_t room);

  std::string_view Bytes() const { return pages_.Data() ? std::string_view(pages_.Data(), size_) : plain_; }
  size_t Size() const { return Bytes().size(); }
  // What the bound counts for these bytes: 0 for uncounted ones.
  size_t Counted() const { return share_.Size(); }
  // Adds the bytes when they fit in the room; false, adding none, when they do not.
  bool Append(std::string_view bytes);

 private:
  HeldShare share_;  // before the pages, so that it goes after them
  platform::Pages pages_;
  size_t size_ = 0;  // of the pages, in use
  std::string plain_;
};

}  // namespace desktop

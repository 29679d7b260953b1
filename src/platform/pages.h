#pragma once
// Memory mapped straight from the system in whole pages, and unmapped as it goes: its pages go
// back to the system at once, where memory freed to the allocator may stay with the process for
// good (glibc keeps what its threads' arenas freed between blocks still in use).
#include <cstddef>
#include <optional>
#include <utility>

#include "util/error.h"

namespace platform {

class Pages {
 public:
  Pages() = default;
  Pages(Pages&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Pages& operator=(Pages&& other) noexcept {
    if (this != &other) {
      unmap();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  ~Pages() { unmap(); }

  // What a mapping of at least `bytes` takes: whole pages. Nothing when that passes the address
  // space.
  static std::optional<size_t> SizeFor(size_t bytes);
  // A zeroed mapping of SizeFor(bytes); none for 0 bytes. A page becomes resident only once
  // it is touched.
  static util::Result<Pages> Map(size_t bytes);

  char* Data() { return data_; }
  const char* Data() const { return data_; }
  size_t Size() const { return size_; }

 private:
  void unmap();

  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace platform

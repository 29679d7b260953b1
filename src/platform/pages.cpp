#include "platform/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace platform {

namespace {

size_t pageSize() {
  static const size_t size = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : size_t{4096};
  }();
  return size;
}

}  // namespace

std::optional<size_t> Pages::SizeFor(size_t bytes) {
  const size_t page = pageSize();
  if (bytes > SIZE_MAX - (page - 1)) return std::nullopt;
  return (bytes + page - 1) / page * page;
}

util::Result<Pages> Pages::Map(size_t bytes) {
  Pages made;
  if (bytes == 0) return made;
  const std::optional<size_t> size = SizeFor(bytes);
  if (!size) return util::Fail(util::Errorf("map {} bytes: {}", bytes, std::strerror(ENOMEM)));
  void* at = ::mmap(nullptr, *size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return util::Fail(util::Errorf("map {} bytes: {}", *size, std::strerror(errno)));
  made.data_ = static_cast<char*>(at);
  made.size_ = *size;
  return made;
}

void Pages::unmap() {
  if (data_) (void)::munmap(data_, size_);  // fails only for a range never mapped
  data_ = nullptr;
  size_ = 0;
}

}  // namespace platform

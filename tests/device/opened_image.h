#pragma once
// A firmware file as the job manager hands it to a flash job: opened once, without blocking.
#include <fcntl.h>

#include <memory>
#include <string>

#include "platform/fd.h"

namespace devicetest {

inline std::shared_ptr<const platform::Fd> OpenedImage(const std::string& path) {
  return std::make_shared<const platform::Fd>(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

}  // namespace devicetest

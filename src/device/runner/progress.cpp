#include "device/runner/progress.h"

#include <memory>

namespace device {

esp::Progress percent(Emit emit) {
  auto last = std::make_shared<int64_t>(-1);  // shared by every copy of the callback
  return [emit = std::move(emit), last](int64_t done, int64_t total) {
    int64_t p = total > 0 ? done * 100 / total : 0;
    if (p == *last) return;
    *last = p;
    emit(Event{.Type = "progress", .Percent = static_cast<int>(p)});
  };
}

}  // namespace device

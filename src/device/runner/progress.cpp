#include "device/runner/progress.h"

#include <algorithm>
#include <memory>

namespace device {

esp::Progress percent(Emit emit) {
  auto last = std::make_shared<int64_t>(-1);  // shared by every copy of the callback
  return [emit = std::move(emit), last](int64_t done, int64_t total) {
    // Capped: a device that delivers more than it was asked for never shows above 100.
    int64_t p = total > 0 ? std::min<int64_t>(done * 100 / total, 100) : 0;
    if (p == *last) return;
    *last = p;
    emit(Event{.Type = EventType::Progress, .Percent = static_cast<int>(p)});
  };
}

}  // namespace device

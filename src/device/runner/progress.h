#pragma once
// Progress of a write or read as percent events.
#include "device/runner/event.h"
#include "esp/loader.h"

namespace device {

// A progress callback that emits {Type "progress", Percent done*100/total, at most 100} whenever
// the value changes, the first call always. Make a new one for each write or read.
esp::Progress percent(Emit emit);

}  // namespace device

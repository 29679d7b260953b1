#include <filesystem>

#include "device/restore/frame.h"
#include "device/restore/job_files.h"
#include "device/runner/progress.h"
#include "util/coded_error.h"

namespace device {

util::Result<esp::Bytes> restoreFrame::readTo(Device& dev, uint32_t offset, uint32_t size, const std::string& path) {
  // The small copies (partition table, identity area) give no progress events.
  esp::Progress progress = size > 0x4000 ? percent(emit) : nullptr;
  auto data = dev.Read(offset, size, std::move(progress));
  if (!data) return util::Fail(fail("read", std::move(data).error()));
  if (data->size() != size) {
    return util::Fail(util::coded("backup", "Backup {} has {} of {} bytes", std::filesystem::path(path).filename().string(),
                            data->size(), size));
  }
  if (auto st = writeFlashCopy(path, *data); !st) return util::Fail(util::coded("backup", "{}", st.error()));
  return data;
}

}  // namespace device

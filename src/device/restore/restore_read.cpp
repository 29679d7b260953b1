// The read-and-save step both jobs use: the flash goes to its file piece by piece as it is read,
// and the bytes the job goes on with are the file's, read back once it is flushed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "device/restore/frame.h"
#include "device/runner/progress.h"
#include "util/coded_error.h"

namespace device {

namespace {

// Large enough that a whole-flash read costs only a few extra commands, small enough that a
// failure keeps most of what was read.
constexpr uint32_t kReadPiece = 0x100000;

}  // namespace

util::Error keptIn(util::Error err, const std::string& part) {
  const util::Code code = util::CodeOf(err).value_or(util::Code::Backup);
  std::string message = fmt::format("{} (what was read is kept in {})", err.Message(), part);
  return util::codedWithCause(code, std::move(message), std::move(err));
}

util::Result<jobFile> restoreFrame::readCopy(Device& dev, uint32_t offset, uint32_t size, const std::string& name) {
  if (!folder) return util::Fail(util::coded(util::Code::Backup, "no job folder for {}", name));
  auto created = jobFile::Create(*folder, name, kSecretFileMode);
  if (!created) return util::Fail(util::coded(util::Code::Backup, "{}", created.error()));
  jobFile file = std::move(*created);
  uint32_t saved = 0;
  // Once bytes are in the file, a failure keeps them there and says so; an empty start goes.
  auto failed = [&](util::Error err) {
    if (saved > 0) return keptIn(std::move(err), file.location());
    ::unlinkat(folder->fd(), incompleteName(name).c_str(), 0);
    return err;
  };

  // The small copies (partition table, identity area) give no progress events.
  esp::Progress percentOf = size > 0x4000 ? percent(emit) : nullptr;
  while (saved < size) {
    const uint32_t at = saved;
    const uint32_t want = std::min(kReadPiece, size - saved);
    esp::Progress progress;
    if (percentOf) progress = [&](int64_t done, int64_t) { percentOf(at + done, size); };
    auto piece = dev.Read(offset + at, want, std::move(progress));
    if (!piece) return util::Fail(failed(fail("read", std::move(piece).error())));
    if (auto st = file.Append(*piece); !st) return util::Fail(failed(util::coded(util::Code::Backup, "{}", st.error())));
    saved += static_cast<uint32_t>(piece->size());
    if (piece->size() != want) {
      return util::Fail(failed(util::coded(util::Code::Backup, "Backup {} has {} of {} bytes",
                                           std::filesystem::path(name).filename().string(), saved, size)));
    }
  }
  if (auto st = file.Sync(); !st) return util::Fail(failed(util::coded(util::Code::Backup, "{}", st.error())));
  return file;
}

util::Result<esp::Bytes> restoreFrame::readTo(Device& dev, uint32_t offset, uint32_t size, const std::string& name) {
  jobFile file = TRY(readCopy(dev, offset, size, name));
  auto data = file.ReadBack();
  if (!data) return util::Fail(keptIn(util::coded(util::Code::Backup, "{}", data.error()), file.location()));
  // A flush that fails after the rename leaves the copy under its final name: say so.
  if (auto st = file.Finish(); !st) return util::Fail(keptIn(util::coded(util::Code::Backup, "{}", st.error()), file.location()));
  return data;
}

}  // namespace device

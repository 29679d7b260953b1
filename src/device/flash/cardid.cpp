/*
 * Classifies the gadget's identity area and, before a flash job overwrites it, keeps a copy under
 * the backup folder, named by MAC and digest. cardIDStatus checks the length, then a blank fill,
 * then the key names. backupCardID reads the area from the device and compares it with the image's
 * bytes at the same range. It emits a CardID event and writes a copy only when the area holds data
 * that the image would change.
 */
#include "device/flash/cardid.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "device/flash/mac.h"
#include "device/restore/job_files.h"
#include "device/runner/clip.h"
#include "factory/factory.h"
#include "firmware/sha256.h"
#include "platform/fs.h"

namespace device {

namespace {

constexpr size_t kAreaSize = factory::CardIDEnd - factory::CardIDStart;

bool contains(std::span<const unsigned char> area, std::string_view text) {
  // Compares byte against char as unsigned values, so text may appear at any position in the area.
  return std::ranges::search(area, text, [](unsigned char a, char t) { return a == static_cast<unsigned char>(t); })
             .begin() != area.end();
}

void log(const Emit& emit, const std::string& line) { emit(Event{.Type = EventType::Log, .Message = clip(line)}); }

}  // namespace

std::string cardIDStatus(std::span<const unsigned char> area) {
  if (area.size() != kAreaSize) return "bad_length";
  if (std::ranges::all_of(area, [](unsigned char b) { return b == 0xFF; })) return "blank_ff";
  if (std::ranges::all_of(area, [](unsigned char b) { return b == 0x00; })) return "blank_00";
  // All three names must appear somewhere in the area; their order and places are not checked.
  if (contains(area, "ProductKey") && contains(area, "DeviceKey") && contains(area, "DeviceSecret")) return "keys";
  return "unknown";
}

void backupCardID(Device& dev, std::span<const unsigned char> image, const std::string& mac,
                  const std::string& backupDir, const Emit& emit) {
  constexpr auto start = static_cast<size_t>(factory::CardIDStart);
  constexpr auto areaEnd = static_cast<size_t>(factory::CardIDEnd);
  // image.size() <= start means the image ends before the area, so there is nothing to read.
  if (backupDir.empty() || image.size() <= start) return;  // the image ends before the area

  auto read = dev.Read(start, kAreaSize);
  if (!read) {
    log(emit, "Could not back up cardid: " + read.error().Message());
    return;
  }
  const esp::Bytes& area = *read;
  std::string status = cardIDStatus(area);
  // An image ending inside the area gives end < areaEnd, so same is false and Overwrite is
  // reported true.
  size_t end = std::min(image.size(), areaEnd);
  bool same = end == areaEnd && std::ranges::equal(image.subspan(start, end - start), area);
  emit(Event{.Type = EventType::CardID, .Status = status, .Overwrite = !same});
  if (status == "blank_ff" || status == "blank_00" || same) return;

  auto name = macDigits(mac);
  if (!name) {
    log(emit, "Could not back up cardid: " + name.error().Message());
    return;
  }
  auto folder = std::filesystem::path(backupDir) / "cardid" / *name;
  if (auto st = platform::MakeFolders(folder.string()); !st) {
    log(emit, "Could not back up cardid: " + st.error().Message());
    return;
  }
  // The first 16 hex digits of the SHA-256 name the file, so identical contents always map to the
  // same file and are kept once.
  std::string base = firmware::Sha256Hex(area).substr(0, 16);
  std::string path = (folder / (base + ".bin")).string();
  struct stat st {};
  // lstat means any entry at that name, a link included, counts as existing and is not written
  // over.
  if (::lstat(path.c_str(), &st) == 0) {  // same contents seen before
    log(emit, "cardid backed up to " + path);
    return;
  }
  if (auto w = platform::ReplaceFile(path, area, kSecretFileMode); !w) {
    log(emit, "Could not back up cardid: " + w.error().Message());
    return;
  }
  log(emit, "cardid backed up to " + path);
}

}  // namespace device

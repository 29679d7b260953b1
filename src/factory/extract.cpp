#include <filesystem>

#include "factory/factory.h"
#include "firmware/file.h"
#include "platform/fs.h"

namespace factory {

namespace {

// Whether the file on disk already holds the row's bytes. Reads at most one byte past the
// expected size, whatever sits at the path.
bool current(const Segment& row, const std::string& path) {
  auto f = firmware::File::Open(path);
  if (!f) return false;
  auto data = f->ReadAtMost(static_cast<size_t>(row.Size) + 1);
  return data && check(row, *data).has_value();
}

}  // namespace

util::Result<std::string> extractSet(const std::string& dir, std::span<const Segment> segments,
                                     const Source& read) {
  TRY(verifySet(segments, read));
  std::string folder = (std::filesystem::path(dir) / SetName).string();
  TRY(platform::MakeFolders(folder));
  for (const auto& row : segments) {
    std::string path = (std::filesystem::path(folder) / row.Name).string();
    if (current(row, path)) continue;
    auto data = TRY(read(fmt::format("firmware/{}", row.Name)));
    // Through a temporary file beside it, so the path is always whole.
    TRY(platform::ReplaceFile(path, path + ".tmp", data));
  }
  return folder;
}

util::Result<std::string> Extract(const std::string& dir) {
  return extractSet(dir, Segments, ReadCarried);
}

}  // namespace factory

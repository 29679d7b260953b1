// One file of the community site streamed into the library: through a private temporary file
// in ".tmp", size-limited, optionally checked, flushed and then renamed into place.
#include "syncer/fetcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/beneath.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "syncer/site/http_error.h"

namespace syncer {

bool isDownloadTemporary(std::string_view name) {
  if (!name.starts_with(kDownloadPrefix) || name.size() == kDownloadPrefix.size()) return false;
  name.remove_prefix(kDownloadPrefix.size());
  return std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

util::Status countingReader::Read(std::string_view chunk) const {
  frame.Count(static_cast<int64_t>(chunk.size()));
  return r(chunk);
}

namespace {

// Removes the temporary file on every way out but the rename.
struct tempGuard {
  std::shared_ptr<const platform::Folder> dir;
  std::optional<platform::TempFile> file;
  bool renamed = false;
  ~tempGuard() {
    if (file && !renamed) ::unlinkat(dir->fd.Get(), file->name.c_str(), 0);
  }
};

// dst's folder below the root and its name.
std::pair<std::string_view, std::string_view> splitLast(std::string_view dst) {
  const size_t slash = dst.rfind('/');
  if (slash == std::string_view::npos) return {{}, dst};
  return {dst.substr(0, slash), dst.substr(slash + 1)};
}

// A folder below the root, made and entered through no link; one refused there stays refused
// however often it is tried, so it is not tried again.
util::Result<platform::Folder> folderBeneath(const library::Library& lib, std::string_view relative) {
  auto dir = platform::MakeFoldersBeneath(lib.Root, relative, 0755);
  if (!dir && dir.error().Is(platform::ErrRefusedFolder)) return util::Fail(permanent(std::move(dir).error()));
  return dir;
}

std::span<const unsigned char> bytesOf(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace

util::Status Fetcher::Download(const util::Context& ctx, const std::string& url, const library::Library& lib,
                               int64_t limit, const VerifyStep& verify, const std::string& dst) const {
  tempGuard tmp;
  // Made when the first byte of a 200 answer arrives, so a refused request never touches the
  // disk.
  auto create = [&]() -> util::Status {
    // A sync's downloads go to the temporary folder it holds, never to whatever ".tmp" names now.
    tmp.dir = lib.HeldTemp;
    if (!tmp.dir) tmp.dir = std::make_shared<const platform::Folder>(TRY(folderBeneath(lib, library::kTempFolder)));
    tmp.file.emplace(TRY(platform::CreateTempAt(*tmp.dir, std::string(kDownloadPrefix), 0600)));
    return {};
  };

  int64_t copied = 0;
  const countingReader counted{[&](std::string_view chunk) {
                                 return platform::WriteAll(tmp.file->fd.Get(), tmp.file->path, bytesOf(chunk));
                               },
                               frame_};
  auto st = client_->open(ctx, url, [&](std::string_view chunk) -> util::Status {
    if (!tmp.file) TRY(create());
    // One byte past the limit is read to tell a body that is too long; no more.
    chunk = chunk.substr(0, static_cast<size_t>(limit + 1 - copied));
    copied += static_cast<int64_t>(chunk.size());
    TRY(counted.Read(chunk));
    if (copied > limit) return util::Fail(permanent(ErrFileTooLarge));
    return {};
  });
  if (!st) return st;
  if (!tmp.file) TRY(create());  // an empty body

  // A checked file (a firmware) is on disk before it takes its final name: the library then
  // records it as present, and a torn one of the listed size would pass for it. Pictures are
  // not flushed one by one, which would cost a sync of thousands of them seconds: a picture a
  // power cut leaves empty is fetched again by the next sync.
  if (verify && ::fsync(tmp.file->fd.Get()) != 0) {
    return util::Fail(platform::SysError("sync", tmp.file->path, errno));
  }
  if (verify) TRY(verify(tmp.file->fd.Get(), tmp.file->path));
  if (tmp.file->fd.Close() != 0) return util::Fail(platform::SysError("close", tmp.file->path, errno));
  const auto [folder, name] = splitLast(dst);
  const platform::Folder into = TRY(folderBeneath(lib, folder));
  TRY(platform::RenameAt(*tmp.dir, tmp.file->name, into, name));
  tmp.renamed = true;
  return {};
}

util::Status Fetcher::DownloadRetried(const util::Context& ctx, bool retryOn429, const std::string& url,
                                      const library::Library& lib, int64_t limit, const VerifyStep& verify,
                                      const std::string& dst) const {
  return retryLoop(
      ctx, retryOn429, [&] { return Download(ctx, url, lib, limit, verify, dst); }, client_->sleeper());
}

}  // namespace syncer

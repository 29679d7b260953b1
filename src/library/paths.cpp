#include "library/library.h"
#include "platform/beneath.h"
#include "platform/fd.h"
#include "settings/atomic.h"
#include "util/json.h"
#include "util/path.h"

namespace library {

namespace {

// An empty root would put every path in the working folder.
util::Error noLibrary() { return util::Error::Wrap("no library folder", platform::ErrNotExist); }

}  // namespace

std::string Library::IndexPath() const { return util::JoinPath({Root, kIndexFile}); }
std::string Library::PlaysDir() const { return util::JoinPath({Root, kPlaysFolder}); }
std::string Library::AvatarsDir() const { return util::JoinPath({Root, kAvatarsFolder}); }
std::string Library::AvatarPath(std::string_view name) const { return util::JoinPath({AvatarsDir(), name}); }
std::string AvatarRef(std::string_view name) { return std::string(kAvatarsFolder) + "/" + std::string(name); }
std::string PlayRef(std::string_view slug, std::string_view name) {
  std::string ref = std::string(kPlaysFolder) + "/" + std::string(slug);
  if (!name.empty()) ref += "/" + std::string(name);
  return ref;
}
std::string Library::PlayDir(std::string_view slug) const { return util::JoinPath({PlaysDir(), slug}); }
std::string Library::MetaPath(std::string_view slug) const { return util::JoinPath({PlayDir(slug), kMetaFile}); }
std::string Library::FirmwarePath(std::string_view slug) const {
  return util::JoinPath({PlayDir(slug), kFirmwareFile});
}
std::string Library::TempDir() const { return util::JoinPath({Root, kTempFolder}); }

bool Library::HasIndex() const {
  if (Root.empty()) return false;
  auto size = platform::FileSizeBeneath(Root, kIndexFile);
  if (!size) platform::LogRefusal("the library index", size.error());
  return size.has_value();
}

util::Result<Index> Library::LoadIndex(Plays plays) const {
  if (Root.empty()) return util::Fail(noLibrary());
  // Read as every write of it goes: a link, or a file that another account put there, is no
  // index of the user's; nor is a device or a pipe, which the read would wait on or never end.
  auto text = platform::ReadFileBeneath(Root, kIndexFile, kMaxIndexFile);
  if (!text) {
    platform::LogRefusal("the library index", text.error());
    return util::Fail(std::move(text).error());
  }
  auto index = TRY(DecodeIndex(*text, plays));
  if (index.Version != kIndexVersion) return util::Fail(ErrUnsupportedVersion);
  return index;
}

util::Status Library::SaveIndex(Index& index, size_t limit) const {
  if (Root.empty()) return util::Fail(noLibrary());
  index.Version = kIndexVersion;
  // Only the sync writes the index, one write at a time, so a temporary of its name is one a
  // killed run left behind. The root is followed: it may be a link the user chose.
  if (auto root = platform::OpenFolder(Root)) settings::RemoveStaleTemporaries(*root, kIndexFile);
  // Written as the settings writer writes any document, but without the whole index as one tree;
  // never larger than LoadIndex reads, so what is written reads back. A refused one leaves the
  // old index in place.
  auto text = TRY(EncodeIndexWithin(index, settings::kJSONIndent, limit));
  return settings::WriteJSONAtomic(IndexPath(), settings::EncodedJSON{text});
}

}  // namespace library

#pragma once
// A library folder: the index document, one folder per play named by its slug, shared avatars and
// a folder for downloads in progress. Every path inside the library is derived here.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "library/index.h"
#include "platform/fd.h"
#include "util/error.h"

namespace library {

inline constexpr util::Sentinel ErrUnsupportedVersion{"unsupported index version"};

// The folders at the library root: one folder per play, the authors' avatars, downloads in
// progress.
inline constexpr std::string_view kPlaysFolder = "vovud";
inline constexpr std::string_view kAvatarsFolder = "avatars";
inline constexpr std::string_view kTempFolder = ".tmp";

// A play's firmware image and metadata file inside its folder.
inline constexpr std::string_view kFirmwareFile = "firmware.bin";
inline constexpr std::string_view kMetaFile = "meta.json";
// The index document at the library root.
inline constexpr std::string_view kIndexFile = "index.json";

// The library-relative reference of an avatar file ("avatars/<name>"), as the index and the
// metadata files record it.
std::string AvatarRef(std::string_view name);
// The library-relative path of a play's folder ("vovud/<slug>"), or of a file in it when a name
// is given ("vovud/<slug>/<name>").
std::string PlayRef(std::string_view slug, std::string_view name = {});

// Whether a file name (its last element) has the extension of a picture the library serves:
// ".gif", ".jpg", ".jpeg", ".png" or ".webp", compared in lower case.
bool IsPictureName(std::string_view name);
// Whether an extension, as given (lower case), is one of those.
bool IsPictureExtension(std::string_view ext);

// The largest index document read: four times the index of the largest listing a sync takes
// (64 MiB of the plays' text, which the index repeats with the library's own members), and a
// bound on what a file that never ends can cost.
inline constexpr size_t kMaxIndexFile = size_t{256} << 20;

// A play folder's name: 1 to 128 characters, a lower-case ASCII letter or digit first, then
// letters, digits, ".", "_" or "-", and never "..". Test every slug with it before it names a file
// or folder.
bool ValidSlug(std::string_view slug);

struct UsageTotals {
  int64_t Bytes = 0;
  int64_t Files = 0;
};

struct Library {
  std::string Root;  // the library folder; empty names no library
  // The temporary folder a sync made or checked at its start, held open: its downloads go there
  // and its removal starts there, whatever another account puts at ".tmp" meanwhile. None:
  // each download opens ".tmp" below Root for itself.
  std::shared_ptr<const platform::Folder> HeldTemp;

  // Paths below Root, cleaned lexically. They never check a slug: callers do, with ValidSlug.
  std::string IndexPath() const;
  std::string PlaysDir() const;    // "vovud": one folder per play
  std::string AvatarsDir() const;  // "avatars": the authors' avatars, shared by the plays
  std::string AvatarPath(std::string_view name) const;
  std::string PlayDir(std::string_view slug) const;
  std::string MetaPath(std::string_view slug) const;
  std::string FirmwarePath(std::string_view slug) const;
  std::string TempDir() const;

  // Whether "index.json" is a regular file of this account's in the root, itself no link (the
  // root may be one). Never fails; one of another account's, or a link, is told in the log.
  bool HasIndex() const;
  // The index document, read from such a file without blocking: another account's or a link is
  // refused (platform::ErrRefusedFolder, told in the log) as if there were none. A missing file's
  // error carries platform::ErrNotExist, any version but 1 gives ErrUnsupportedVersion, a file
  // above kMaxIndexFile is an error. With Plays::Drop its plays are read and checked but not kept.
  util::Result<Index> LoadIndex(Plays plays = Plays::Keep) const;
  // Sets the document's version to 1 and replaces "index.json" atomically, first removing the
  // temporaries a write killed midway left beside it (regular files of the writer's naming only).
  // A document whose text would pass limit bytes (by default what LoadIndex reads) is refused
  // with ErrIndexTooLarge, and the file on disk stays as it was. Writes of one library's index
  // must not run at once.
  util::Status SaveIndex(Index& index, size_t limit = kMaxIndexFile) const;

  // The file behind a library-relative picture path as the local server received it, or nothing
  // when the path may not be served: only pictures below "vovud/" or "avatars/", never "..".
  // Whether the file exists is not checked.
  std::optional<std::string> Resolve(std::string_view relative) const;
  // The same path relative to Root, cleaned: what Resolve joins to Root.
  std::optional<std::string> MediaPath(std::string_view relative) const;

  // OwnFiles of Root (a link there is followed: the user chose it). A missing root gives zeros.
  UsageTotals Usage() const;
};

// Total size and number of the regular files of this account below dir, walked through the
// folders held open: links are not followed, another account's files and folders add nothing, and
// unreadable folders are skipped.
UsageTotals OwnFiles(const platform::Folder& dir);

}  // namespace library

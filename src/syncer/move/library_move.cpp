#include "syncer/move/library_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "library/library.h"
#include "platform/beneath.h"
#include "platform/fs.h"
#include "platform/tree.h"
#include "platform/walk_step.h"
#include "util/log.h"

namespace syncer {

namespace {

std::string parentOf(const std::string& clean) {
  auto slash = clean.rfind('/');
  return slash == 0 ? std::string("/") : clean.substr(0, slash);
}

std::string nameOf(const std::string& clean) { return clean.substr(clean.rfind('/') + 1); }

util::Status renameFolder(const std::string& from, const std::string& to) { return platform::Rename(from, to); }

// The name path, removed once the folder held is empty, only while path still names it.
util::Status removeName(const std::string& path, const platform::Folder& held) {
  const platform::Folder parent = TRY(platform::OpenFolder(parentOf(path)));
  return platform::RemoveEmptiedFolder(parent, nameOf(path), held);
}

// The copy after a failure, through the folder it was written into; best-effort, as the old
// folder is whole. Only what the copy made there goes, each entry only while its name still names
// it and each folder emptied through the folder opened; whatever else stands in the target (a
// folder of the user's renamed into it, another account's file) stays, and so does the target.
void removeCopy(const std::string& to, const platform::Folder& target, const std::vector<MadeEntry>& made) {
  for (const auto& entry : made) {
    auto same = [&](const struct stat& st) { return st.st_dev == entry.dev && st.st_ino == entry.ino; };
    const char* name = entry.name.c_str();
    if (!entry.folder) {
      struct stat st {};
      if (::fstatat(target.fd.Get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && same(st)) {
        (void)::unlinkat(target.fd.Get(), name, 0);
      }
      continue;
    }
    auto fd = platform::OpenChildFolder(target.fd.Get(), entry.name);
    if (!fd) continue;
    const platform::Folder folder{std::move(*fd), target.PathOf(entry.name)};
    struct stat st {};
    if (::fstat(folder.fd.Get(), &st) != 0 || !same(st)) continue;
    if (platform::EmptyFolder(folder)) (void)platform::RemoveEmptiedFolder(target, entry.name, folder);
  }
  (void)removeName(to, target);  // fails while anything else is in it
}

// The old library after its copy, through the folder copied from: what is the user's goes,
// what another account put there stays where it is, and so does the folder then.
util::Status removeOld(const std::string& from, const platform::Folder& source) {
  size_t others = 0;
  TRY(platform::EmptyFolder(source, [&](const std::string&, const struct stat& st) {
    if (platform::IsOwn(st)) return true;
    others++;
    return false;
  }));
  if (others > 0) {
    util::Logf("move: {} stays: it holds entries of other accounts, which were not copied ({})", from, others);
    return {};
  }
  return removeName(from, source);
}

}  // namespace

LibraryMove::LibraryMove(JobFrame& frame, RenameStep rename, CopiedHook copied)
    : frame_(frame), rename_(std::move(rename)), copied_(std::move(copied)) {}

util::Status LibraryMove::Run(const util::Context& ctx, const std::string& from, const std::string& to,
                              const CommitStep& commit) const {
  TRY(platform::MakeFolders(parentOf(to), 0755));
  // An empty target (missing, empty, or holding only ".DS_Store") goes out of the way; anything
  // else stays, and then the rename fails.
  (void)::unlink((to + "/.DS_Store").c_str());  // best-effort
  (void)::rmdir(to.c_str());                    // best-effort

  const RenameStep& rename = rename_ ? rename_ : RenameStep(renameFolder);
  if (rename(from, to)) {
    auto committed = commit();
    if (committed) return {};
    auto back = rename(to, from);
    if (back) return committed;
    return util::Fail(util::Error::Wrapped(
        fmt::format("save settings: {}; restore library from {} to {}: {}", committed.error().Message(), to, from,
                    back.error().Message()),
        committed.error()));
  }

  if (auto err = ctx.Err()) return util::Fail(*err);
  // Both folders are the user's to name and may be links; nothing below either is followed.
  // Both are held to the end: the removals go through the folders copied from and into,
  // whatever another account puts at their names meanwhile.
  const platform::Folder source = TRY(platform::OpenFolder(from));
  const library::UsageTotals usage = library::OwnFiles(source);
  frame_.Set([&](State& s) {
    s.Total = usage.Files;
    s.BytesTotal = usage.Bytes;
  });
  // Opened first and judged on the folder opened, which is the one the copy writes into and a
  // failure cleans up: a folder of the user's renamed to the target's name since it was checked
  // is refused, never copied into. Something may have appeared there since that check.
  TRY(platform::MakeFolders(to, 0755));
  const platform::Folder target = TRY(platform::OpenFolder(to));
  if (!TRY(isEmptyDir(target))) return util::Fail(ErrNotEmpty);
  // Nor may it be another account's, which could change what is copied into it; refused before
  // the copy, it is left as it is.
  TRY(platform::RequireOwn(target.fd.Get(), "mkdir", to));

  std::vector<MadeEntry> made;
  auto copied = copyFolder(ctx, from, source, target, "", 0, &made);
  // Before the old folder goes, the copy must be on disk, not only in the cache.
  if (copied) copied = platform::SyncVolume(to);
  if (!copied) {
    removeCopy(to, target, made);
    return copied;
  }
  if (auto committed = commit(); !committed) {
    removeCopy(to, target, made);
    return committed;
  }
  return removeOld(from, source);
}

}  // namespace syncer

#include "syncer/move/library_move.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "library/library.h"
#include "platform/beneath.h"
#include "platform/fs.h"
#include "platform/tree.h"
#include "platform/walk_step.h"

namespace syncer {

namespace {

std::string parentOf(const std::string& clean) {
  auto slash = clean.rfind('/');
  return slash == 0 ? std::string("/") : clean.substr(0, slash);
}

util::Status renameFolder(const std::string& from, const std::string& to) { return platform::Rename(from, to); }

}  // namespace

LibraryMove::LibraryMove(JobFrame& frame, RenameStep rename, CopiedHook copied, platform::ListedHook removalListed)
    : frame_(frame),
      rename_(std::move(rename)),
      copied_(std::move(copied)),
      removalListed_(std::move(removalListed)) {}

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

  auto usage = library::Library{from}.Usage();
  frame_.Set([&](State& s) {
    s.Total = usage.Files;
    s.BytesTotal = usage.Bytes;
  });
  // The copy's failure removes the target with everything in it, so it must hold nothing of
  // the user's: something may have appeared there since the target was checked.
  if (!TRY(isEmptyDir(to))) return util::Fail(ErrNotEmpty);
  // Nor may it be another account's, which could change what is copied into it; refused before
  // the copy, it is left as it is.
  if (auto target = platform::OpenFolder(to)) TRY(platform::RequireOwn(target->fd.Get(), "mkdir", to));

  auto copied = copyTree(ctx, from, to);
  // Before the old folder goes, the copy must be on disk, not only in the cache.
  if (copied) copied = platform::SyncVolume(to);
  if (!copied) {
    (void)platform::RemoveTree(to, removalListed_);  // best-effort: the old folder is complete
    return copied;
  }
  if (auto committed = commit(); !committed) {
    (void)platform::RemoveTree(to, removalListed_);  // best-effort: the old folder is complete
    return committed;
  }
  return platform::RemoveTree(from, removalListed_);
}

}  // namespace syncer

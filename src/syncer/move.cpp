// The library move: a rename when the target is on the same volume, else a counted copy; then the
// commit step, and the move undone when that fails.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "library/library.h"
#include "platform/fs.h"
#include "platform/tree.h"
#include "syncer/manager.h"
#include "syncer/move.h"

namespace syncer {

namespace {

std::string parentOf(const std::string& clean) {
  auto slash = clean.rfind('/');
  return slash == 0 ? std::string("/") : clean.substr(0, slash);
}

util::Status renameFolder(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return util::Fail(util::Errorf("rename {} {}: {}", from, to, std::strerror(errno)));
  }
  return {};
}

}  // namespace

util::Status Manager::Move(const std::string& from, const std::string& to, CommitStep commit) {
  TRY(CheckMoveTarget(from, to));
  const std::string oldDir = TRY(absolutePath(from));
  const std::string newDir = TRY(absolutePath(to));
  util::Context ctx = TRY(begin(JobKind::Move));
  return launch([this, ctx, oldDir, newDir, commit = std::move(commit)] {
    auto moved = move(ctx, oldDir, newDir, commit);
    if (moved) {
      callOnIndex();
      finish(Phase::Done);
    } else if (ctx.Done() && moved.error().Is(util::ErrCanceled)) {
      // Only the copy stops for a cancel. A failure after the rename or the commit is reported
      // as such even when a cancel came meanwhile: it tells where the library is.
      finish(Phase::Cancelled);
    } else {
      finish(Phase::Failed, util::Code::Target, moved.error());
    }
  });
}

util::Status Manager::move(const util::Context& ctx, const std::string& from, const std::string& to,
                           const CommitStep& commit) {
  TRY(platform::MakeFolders(parentOf(to), 0755));
  // An empty target (missing, empty, or holding only ".DS_Store") goes out of the way; anything
  // else stays, and then the rename fails.
  (void)::unlink((to + "/.DS_Store").c_str());  // best-effort
  (void)::rmdir(to.c_str());                    // best-effort

  auto rename = moveRename_ ? moveRename_ : renameFolder;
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
  set([&](State& s) {
    s.Total = usage.Files;
    s.BytesTotal = usage.Bytes;
  });
  // The copy's failure removes the target with everything in it, so it must hold nothing of
  // the user's: something may have appeared there since the target was checked.
  if (!TRY(isEmptyDir(to))) return util::Fail(ErrNotEmpty);

  auto copied = copyTree(ctx, from, to);
  // Before the old folder goes, the copy must be on disk, not only in the cache.
  if (copied) copied = platform::SyncVolume(to);
  if (!copied) {
    (void)platform::RemoveTree(to);  // best-effort: the old folder is complete
    return copied;
  }
  if (auto committed = commit(); !committed) {
    (void)platform::RemoveTree(to);  // best-effort: the old folder is complete
    return committed;
  }
  return platform::RemoveTree(from);
}

}  // namespace syncer

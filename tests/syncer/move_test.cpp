// The library move as a job of the sync manager: by rename, by copy (onto a second volume, or with
// the rename made to fail), cancelled half-way, with a failing commit step, with an old folder that
// cannot be removed, and its refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "move_rig.h"
#include "support/failing_call.h"
#include "support/files.h"
#include "settings/settings.h"
#include "syncer/manager.h"
#include "syncer/move/move.h"
#include "syncer/state.h"
#include "platform/tree.h"
#include "support/listed_hook.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
using movetest::put;
using movetest::Scratch;
using movetest::tree;

constexpr util::Sentinel ErrCommit{"write settings.json: disk full"};

// Holds the job thread after its n-th copied file until the test lets it go.
class Gate {
 public:
  // From now on, hold at the n-th file (0: never).
  void At(size_t n) {
    std::lock_guard lock(mu_);
    at_ = n;
  }
  void Copied(const std::string& relative) {
    std::unique_lock lock(mu_);
    copied_.push_back(relative);
    if (copied_.size() != at_) return;
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitReached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return reached_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Copied() const {
    std::lock_guard lock(mu_);
    return copied_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t at_ = 0;
  bool reached_ = false;
  bool open_ = false;
  std::vector<std::string> copied_;
};

// The files of the test library in the order the copy walks them.
const std::vector<std::string> kFiles = {
    "avatars/x.png",         "index.json",
    "vovud/alpha/firmware.bin", "vovud/alpha/gallery/1.png",
    "vovud/alpha/gallery/2.png", "vovud/alpha/meta.json",
    "vovud/beta/cover.png",
};

class Move : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = settings::Open(dir / "state");
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = std::move(*store);
    makeLibrary();
  }
  // The test library in the old folder, named in the setting.
  void makeLibrary() {
    ASSERT_TRUE(store_->Update([&](settings::Settings& s) { s.LibraryDir = lib; }).Status.has_value());
    unsigned seed = 0;
    for (const auto& f : kFiles) {
      size_t size = f == "vovud/alpha/firmware.bin" ? 600 * 1024 + 17 : 1000 + seed;
      put(lib + "/" + f, movetest::pattern(size, ++seed));
    }
    put(dir / "outside/secret", "not the library's");
    fs::create_symlink(dir / "outside/secret", lib + "/vovud/beta/link-out");
    fs::create_symlink(dir / "outside", lib + "/vovud/linked-folder");
    snapshot();
  }
  // The library as it is now is the one the moves expect.
  void snapshot() {
    original_ = tree(lib);
    withoutLinks_.clear();
    bytes_ = 0;
    for (const auto& [rel, what] : original_) {
      if (what.rfind("link:", 0) != 0) withoutLinks_[rel] = what;
      if (what.rfind("file:", 0) == 0) bytes_ += static_cast<int64_t>(fs::file_size(lib + "/" + rel));
    }
  }
  void TearDown() override {
    // A job held at the gate would keep its manager from ending.
    gate_.Open();
    managers_.clear();
  }

  // A manager whose rename fails as across volumes, when asked; it lives as long as the test.
  // `more` sets the manager's other options.
  syncer::Manager* manager(bool renameFails, const std::function<void(syncer::Options&)>& more = {}) {
    syncer::Options o;
    if (renameFails) {
      o.MoveRename = [](const std::string& from, const std::string& to) -> util::Status {
        return util::Fail(util::Errorf("rename {} {}: Invalid cross-device link", from, to));
      };
    }
    o.MoveCopied = [this](const std::string& rel) { gate_.Copied(rel); };
    if (more) more(o);
    auto m = std::make_unique<syncer::Manager>(nullptr, std::move(o));
    m->OnIndex([this] { onIndex_++; });
    managers_.push_back(std::move(m));
    return managers_.back().get();
  }

  syncer::CommitStep commit(const std::string& to) {
    return [this, to]() -> util::Status {
      commits_++;
      if (failCommit_) return util::Fail(ErrCommit);
      return store_->Update([&](settings::Settings& s) { s.LibraryDir = to; }).Status;
    };
  }

  syncer::State finished(syncer::Manager& m) {
    EXPECT_TRUE(testsupport::WaitFor([&] { return !m.Running(); }));
    return m.Snapshot();
  }
  // Moves the library to `to` and waits for the job's end.
  syncer::State moveTo(syncer::Manager& m, const std::string& to) {
    EXPECT_TRUE(m.Move(lib, to, commit(to)).has_value());
    return finished(m);
  }

  // A done move: the library whole in `to`, the old folder gone, the setting and the hook.
  void expectMoved(const syncer::State& s, const std::string& to, const std::map<std::string, std::string>& want) {
    EXPECT_EQ(s.Kind, syncer::JobKind::Move);
    EXPECT_EQ(s.Phase, syncer::Phase::Done);
    EXPECT_EQ(s.ErrorCode, std::nullopt);
    EXPECT_EQ(s.Error, "");
    EXPECT_EQ(tree(to), want);
    EXPECT_FALSE(fs::exists(fs::symlink_status(lib)));
    EXPECT_EQ(store_->Get().LibraryDir, to);
    EXPECT_EQ(commits_, 1);
    EXPECT_EQ(onIndex_, 1);
    EXPECT_EQ(movetest::Slurp(dir / "outside/secret"), "not the library's");
  }
  // A done move by copy: every file but the links, counted.
  void expectCopied(const syncer::State& s, const std::string& to) {
    expectMoved(s, to, withoutLinks_);
    EXPECT_EQ(s.Total, static_cast<int64_t>(kFiles.size()));
    EXPECT_EQ(s.Done, s.Total);
    EXPECT_EQ(s.BytesTotal, bytes_);
    EXPECT_EQ(s.BytesDone, bytes_);
  }
  // A move that failed for its target, with this text.
  static void expectFailed(const syncer::State& s, const std::string& error) {
    EXPECT_EQ(s.Phase, syncer::Phase::Failed);
    EXPECT_EQ(s.ErrorCode, util::Code::Target);
    EXPECT_EQ(s.Error, error);
  }

  // A move that changed nothing: the library whole in the old folder, the setting unchanged.
  void expectUnmoved(const std::string& to) {
    EXPECT_EQ(tree(lib), original_);
    EXPECT_FALSE(fs::exists(fs::symlink_status(to))) << "no partial copy is left";
    EXPECT_EQ(store_->Get().LibraryDir, lib);
    EXPECT_EQ(onIndex_, 0);
  }

  Scratch dir;
  const std::string lib = dir / "lib";
  Gate gate_;
  std::unique_ptr<settings::Store> store_;
  std::map<std::string, std::string> original_, withoutLinks_;
  int64_t bytes_ = 0;
  std::atomic<int> commits_{0}, onIndex_{0};
  bool failCommit_ = false;
  std::vector<std::unique_ptr<syncer::Manager>> managers_;
};

TEST_F(Move, ByRenameIntoMissingParents) {
  const std::string to = dir / "new/deeper/Ovelio Vezed";
  auto s = moveTo(*manager(false), to);
  expectMoved(s, to, original_);  // a rename keeps the links as they were
  EXPECT_EQ(s.Total, 0);
  EXPECT_EQ(s.Done, 0);
  EXPECT_EQ(s.BytesTotal, 0);
  EXPECT_EQ(s.BytesDone, 0);
  EXPECT_TRUE(gate_.Copied().empty());
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(dir / "new").permissions() & fs::perms::all, fs::perms(0755 & ~mask));
}

TEST_F(Move, IntoAFolderHoldingOnlyDSStore) {
  auto m = manager(false);
  const std::string to = dir / "target";
  put(to + "/.DS_Store", "finder");
  ASSERT_TRUE(m->Move(lib + "/", to + "/.", commit(to)).has_value());
  expectMoved(finished(*m), to, original_);
}

// The copy judges the target it opened by the same rule: ".DS_Store" alone (the Finder's, left
// there after the check) counts as empty, and stays.
TEST_F(Move, ByCopyIntoAFolderHoldingOnlyDSStore) {
  syncer::Options o;
  o.MoveRename = [](const std::string& from, const std::string& to) -> util::Status {
    put(to + "/.DS_Store", "finder");
    return util::Fail(util::Errorf("rename {} {}: Invalid cross-device link", from, to));
  };
  syncer::Manager m(nullptr, std::move(o));
  m.OnIndex([this] { onIndex_++; });
  const std::string to = dir / "target";
  auto want = withoutLinks_;
  want[".DS_Store"] = "file:" + movetest::digest("finder");
  expectMoved(moveTo(m, to), to, want);
}

TEST_F(Move, ByCopyWhenTheRenameFails) {
  const std::string to = dir / "copy";
  expectCopied(moveTo(*manager(true), to), to);
  EXPECT_EQ(gate_.Copied(), kFiles) << "the root first, each folder in name order";
}

TEST_F(Move, ByCopyOntoASecondVolume) {
  std::string why;
  auto volume = movetest::Tmpfs::Mount(8 << 20, why);
  if (!volume) GTEST_SKIP() << why;
  const std::string to = *volume / "library";
  expectCopied(moveTo(*manager(false), to), to);
}

TEST_F(Move, CopyFailingOnAFullVolume) {
  std::string why;
  auto volume = movetest::Tmpfs::Mount(256 << 10, why);  // smaller than the firmware
  if (!volume) GTEST_SKIP() << why;
  const std::string to = *volume / "library";
  auto s = moveTo(*manager(false), to);
  expectFailed(s, "vovud/alpha/firmware.bin: write " + to + "/vovud/alpha/firmware.bin: No space left on device");
  EXPECT_EQ(s.Done, 2);
  expectUnmoved(to);
  EXPECT_EQ(commits_, 0);
}

// Another account that can write to the target's folder plants a link (or a file) where the copy
// goes next, to the user's own folder. What it planted in the target itself is not the copy's and
// stays there, and so does the target; below it, the copy's folders go whole.
TEST_F(Move, WhatIsPlantedInTheTargetFailsTheCopyAndNothingIsWrittenOutside) {
  const std::string home = dir / "home";
  put(home + "/meta.json", "the user's meta.json");
  put(home + "/gallery/1.png", "the user's picture");
  put(home + "/alpha/firmware.bin", "the user's firmware");
  const auto victim = tree(home);
  struct Case {
    const char* name;
    const char* after;  // the file copied just before
    const char* at;     // below the target
    std::string link;   // empty: a regular file
    const char* error;  // after the target's path
  } cases[] = {
      {"a link at vovud", "index.json", "vovud", home, "mkdir {}/vovud: Too many levels of symbolic links"},
      {"a link at a play's gallery", "vovud/alpha/firmware.bin", "vovud/alpha/gallery", home + "/gallery",
       "mkdir {}/vovud/alpha/gallery: Too many levels of symbolic links"},
      {"a link at a file", "vovud/alpha/gallery/2.png", "vovud/alpha/meta.json", home + "/meta.json",
       "vovud/alpha/meta.json: open {}/vovud/alpha/meta.json: File exists"},
      {"a file at a file", "vovud/alpha/gallery/2.png", "vovud/alpha/meta.json", "",
       "vovud/alpha/meta.json: open {}/vovud/alpha/meta.json: File exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = dir / "copy";
    auto m = manager(true, [&](syncer::Options& o) {
      o.MoveCopied = [&](const std::string& rel) {
        if (rel != c.after) return;
        if (c.link.empty()) {
          put(to + "/" + c.at, "theirs");
        } else {
          fs::create_directory_symlink(c.link, to + "/" + c.at);
        }
      };
    });
    auto s = moveTo(*m, to);
    expectFailed(s, fmt::format(fmt::runtime(c.error), to));
    EXPECT_EQ(tree(home), victim);
    if (std::string_view(c.at).find('/') == std::string_view::npos) {
      EXPECT_EQ(tree(to), (std::map<std::string, std::string>{{c.at, "link:" + c.link}}));
      EXPECT_EQ(tree(lib), original_);
      fs::remove_all(to);
    }
    expectUnmoved(to);
    EXPECT_EQ(commits_, 0);
  }
}

// A target folder of another account's, empty where the user asked the library to go: that account
// could change what is copied into it, as a folder of another account below a library could. The
// move is refused and that folder left as it is.
TEST_F(Move, ATargetFolderOfAnotherAccountIsRefused) {
  if (!testsupport::CanHandFilesAway()) GTEST_SKIP() << "only root can make a folder of another account here";
  // A volume's own folder, which stays where it is: root would remove any other empty folder in
  // the way, whoever made it.
  std::string why;
  auto volume = movetest::Tmpfs::Mount(8 << 20, why);
  if (!volume) GTEST_SKIP() << why;
  const std::string to = volume->str();
  ASSERT_TRUE(testsupport::HandToAnotherAccount(to));
  auto s = moveTo(*manager(false), to);
  expectFailed(s, "mkdir " + to + ": the folder belongs to another account (uid 65534)");
  EXPECT_EQ(tree(lib), original_);
  EXPECT_EQ(store_->Get().LibraryDir, lib);
  EXPECT_EQ(commits_, 0);
  EXPECT_TRUE(fs::is_directory(to));
  EXPECT_TRUE(fs::is_empty(to));
}

TEST_F(Move, CancelledHalfWay) {
  gate_.At(3);
  auto m = manager(true);
  const std::string to = dir / "copy";
  ASSERT_TRUE(m->Move(lib, to, commit(to)).has_value());
  ASSERT_TRUE(gate_.WaitReached());

  auto mid = m->Snapshot();
  EXPECT_TRUE(mid.Running);
  EXPECT_EQ(mid.Phase, syncer::Phase::Moving);
  EXPECT_EQ(mid.Total, static_cast<int64_t>(kFiles.size()));
  EXPECT_EQ(mid.Done, 3);
  EXPECT_EQ(mid.BytesTotal, bytes_);
  EXPECT_GT(mid.BytesDone, 600 * 1024) << "the firmware is counted as it was copied";
  EXPECT_LT(mid.BytesDone, bytes_);
  EXPECT_TRUE(fs::exists(to + "/vovud/alpha/firmware.bin"));

  m->Cancel();
  gate_.Open();
  auto s = finished(*m);
  EXPECT_EQ(s.Phase, syncer::Phase::Cancelled);
  EXPECT_EQ(s.ErrorCode, std::nullopt);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Done, 3) << "nothing was copied after the cancel";
  expectUnmoved(to);
  EXPECT_EQ(commits_, 0);
}

TEST_F(Move, CommitFailingAfterRenameOrCopy) {
  failCommit_ = true;
  for (bool byCopy : {false, true}) {
    SCOPED_TRACE(byCopy ? "by copy" : "by rename");
    commits_ = 0;
    const std::string to = dir / (byCopy ? "copy" : "new");
    auto s = moveTo(*manager(byCopy), to);
    expectFailed(s, ErrCommit.text);
    if (byCopy) {
      EXPECT_EQ(s.Done, static_cast<int64_t>(kFiles.size()));
    }
    EXPECT_EQ(commits_, 1);
    expectUnmoved(to);
  }
}

TEST_F(Move, CommitAndRenameBackFailing) {
  failCommit_ = true;
  syncer::Options o;
  int renames = 0;
  o.MoveRename = [&](const std::string& from, const std::string& to) -> util::Status {
    if (++renames == 1 && std::rename(from.c_str(), to.c_str()) == 0) return {};
    return util::Fail(util::Errorf("rename {} {}: Device or resource busy", from, to));
  };
  syncer::Manager m(nullptr, std::move(o));
  const std::string to = dir / "new";
  auto s = moveTo(m, to);
  expectFailed(s, "save settings: " + std::string(ErrCommit.text) + "; restore library from " + to + " to " + lib +
                      ": rename " + to + " " + lib + ": Device or resource busy");
  // The library stays in the new folder while the setting still names the old one.
  EXPECT_EQ(tree(to), original_);
  EXPECT_EQ(store_->Get().LibraryDir, lib);
}

TEST_F(Move, OldFolderNotRemovableAfterCopy) {
  std::string why;
  const std::string stuck = lib + "/vovud/alpha/gallery/1.png";
  auto unremovable = movetest::Unremovable::Make(stuck, why);
  if (!unremovable) GTEST_SKIP() << why;
  const std::string to = dir / "copy";
  auto s = moveTo(*manager(true), to);
  EXPECT_EQ(s.Phase, syncer::Phase::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::Target);
  EXPECT_EQ(s.Error.rfind("remove " + lib + "/vovud/alpha/gallery/", 0), 0u) << s.Error;
  // The library and the setting are in the new folder already; the hook is not called.
  EXPECT_EQ(tree(to), withoutLinks_);
  EXPECT_EQ(store_->Get().LibraryDir, to);
  EXPECT_EQ(onIndex_, 0);
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_FALSE(fs::exists(lib + "/index.json")) << "what could be removed is gone";
}

// Another account swaps a folder of the tree being removed for a link to the user's own folder,
// once the removal has listed it: the old folder after a move, or the copy after a failed commit.
TEST_F(Move, AFolderSwappedForALinkDuringARemovalLeadsNowhere) {
  const std::string home = dir / "home";
  const std::string stash = dir / "stash";
  struct Case {
    const char* name;
    bool commitFails;
  } cases[] = {
      {"the copy after a failed commit", true},
      {"the old folder after the commit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"firmware.bin", "meta.json", "gallery/1.png", "gallery/2.png", "Documents/report.txt"}) {
      put(home + "/" + name, std::string("the user's ") + name);
    }
    const auto victim = tree(home);
    failCommit_ = c.commitFails;
    commits_ = 0;
    const std::string to = dir / "copy";
    const std::string at = (c.commitFails ? to : lib) + "/vovud/alpha";
    std::atomic<bool> swapped{false};
    testsupport::ListedHookScope hook([&](const std::string& folder) {
      if (folder != at || swapped) return;
      fs::rename(at, stash);
      fs::create_directory_symlink(home, at);
      swapped = true;
    });
    auto s = moveTo(*manager(true), to);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(tree(home), victim);
    EXPECT_TRUE(tree(stash).empty()) << "what the removal entered it emptied";
    if (c.commitFails) {
      expectFailed(s, ErrCommit.text);
      expectUnmoved(to);
    } else {
      expectCopied(s, to);
    }
    for (const auto& p : {stash, home, to}) fs::remove_all(p);
  }
}

// Another account that can write to the folders holding the library renames the folder being
// removed away and renames a folder of the user's to its name, while the commit step runs: the
// old library after the commit, or the copy after a failed commit. The removal goes through the
// folder copied from or into, so the folder at the name stays whole.
TEST_F(Move, AFolderSwappedInAtTheNameOfARemovalStaysWhole) {
  const std::string to = dir / "copy";
  const std::string notes = dir / "Notes";
  const std::string away = dir / "away";
  struct Case {
    const char* name;
    std::string victim;
    std::string at;  // the folder whose name the victim takes
    bool commitFails;
  } cases[] = {
      {"the user's Notes at the old folder's name", notes, lib, false},
      {"the new library's own vovud at the old folder's name", to + "/vovud", lib, false},
      {"the user's Notes at the copy's name, after a failed commit", notes, to, true},
      {"the old library's own vovud at the copy's name, after a failed commit", lib + "/vovud", to, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : {lib, to, notes, away}) fs::remove_all(p);
    makeLibrary();
    for (const char* name : {"a.txt", "deeper/b.txt", "deeper/c/d.bin"}) put(notes + "/" + name, name);
    std::map<std::string, std::string> victim;
    auto m = manager(true);
    ASSERT_TRUE(m->Move(lib, to, [&]() -> util::Status {
                   victim = tree(c.victim);
                   fs::rename(c.at, away);
                   fs::rename(c.victim, c.at);
                   if (c.commitFails) return util::Fail(ErrCommit);
                   return store_->Update([&](settings::Settings& s) { s.LibraryDir = to; }).Status;
                 }).has_value());
    auto s = finished(*m);
    ASSERT_FALSE(victim.empty());
    EXPECT_EQ(tree(c.at), victim);
    EXPECT_TRUE(tree(away).empty()) << "the folder copied from or into is emptied";
    if (c.commitFails) {
      expectFailed(s, ErrCommit.text);
    } else {
      expectFailed(s, "remove " + lib + ": another folder stands at its name");
      EXPECT_EQ(store_->Get().LibraryDir, to);
    }
  }
}

// Only the user's own files and folders are copied; another account's entries of any kind stay
// behind, whatever their size, are named in the log, and keep the old folder from going. Only
// root can hand a file to another account.
TEST_F(Move, AnotherAccountsEntriesAreLeftBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a file of another account";
  constexpr uid_t kOther = 65534;
  for (const char* name : {"theirs.bin", "vovud/alpha/theirs.png", "their-folder/x.txt", "vovud/their-play/meta.json"}) {
    put(lib + "/" + name, "theirs");
  }
  fs::create_symlink("vovud", lib + "/their-link");
  // A file of the user's inside another account's folder is not reached either.
  put(lib + "/their-folder/yours.txt", "in their folder");
  // What the log names as left behind, and as what.
  const std::map<std::string, std::string> theirs = {{"their-folder", "folder"},
                                                     {"their-link", "file"},
                                                     {"theirs.bin", "file"},
                                                     {"vovud/alpha/theirs.png", "file"},
                                                     {"vovud/their-play", "folder"}};
  for (const char* name : {"their-folder/x.txt", "vovud/their-play/meta.json"}) {
    ASSERT_EQ(::lchown((lib + "/" + name).c_str(), kOther, kOther), 0) << name;
  }
  for (const auto& [name, what] : theirs) {
    ASSERT_EQ(::lchown((lib + "/" + name).c_str(), kOther, kOther), 0) << name;
  }
  const auto before = tree(lib);
  const std::string to = dir / "copy";
  ::testing::internal::CaptureStderr();
  auto s = moveTo(*manager(true), to);
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const auto& [name, what] : theirs) {
    EXPECT_NE(log.find(fmt::format("move: not copied: {}/{}: the {} belongs to another account (uid {})\n", lib, name,
                                   what, kOther)),
              std::string::npos)
        << name << " in:\n" << log;
  }
  EXPECT_NE(log.find(fmt::format("move: {} stays: it holds entries of other accounts, which were not copied ({})\n",
                                 lib, theirs.size())),
            std::string::npos)
      << log;
  EXPECT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
  EXPECT_EQ(tree(to), withoutLinks_) << "only the user's own";
  EXPECT_EQ(s.Total, static_cast<int64_t>(kFiles.size()));
  EXPECT_EQ(s.BytesTotal, bytes_);
  EXPECT_EQ(s.BytesDone, bytes_);
  std::map<std::string, std::string> left;
  for (const auto& [rel, what] : before) {
    if (rel.rfind("their", 0) == 0 || rel.find("/their") != std::string::npos) left[rel] = what;
  }
  left["vovud"] = "dir";
  left["vovud/alpha"] = "dir";
  EXPECT_EQ(tree(lib), left) << "another account's entries stay where they were, and the folders holding them";
  EXPECT_EQ(store_->Get().LibraryDir, to);
}

// Each copied file and folder keeps its permission bits: what the library keeps private stays
// private, and what it shares with its group stays shared, whatever the umask. Where the volume
// refuses to set them (vfat), the move is made all the same, each with the mode the umask left,
// never wider.
TEST_F(Move, CopiedEntriesKeepTheirPermissionBits) {
  const std::map<std::string, mode_t> modes = {
      {"index.json", 0600},  {"vovud/alpha/firmware.bin", 0600}, {"vovud/alpha/meta.json", 0640},
      {"vovud/alpha/gallery/1.png", 0664}, {"vovud/beta/cover.png", 0644}, {"avatars/x.png", 0400},
      {"vovud", 0700},       {"vovud/alpha/gallery", 0775},      {"avatars", 0750}};
  constexpr mode_t kMask = 022;
  struct Case {
    const char* name;
    bool refused;
  } cases[] = {{"kept", false}, {"refused by the volume", true}};
  const std::string to = dir / "copy";
  bool unrefused = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refused) {  // the library back where it was
      fs::remove_all(to);
      makeLibrary();
    }
    for (const auto& [rel, mode] : modes) ASSERT_EQ(::chmod((lib + "/" + rel).c_str(), mode), 0) << rel;
    std::atomic<bool> armed{true};
    auto m = manager(true, [&](syncer::Options& o) {
      if (!c.refused) return;
      // Runs on the job thread, before the copy.
      o.MoveRename = [&](const std::string& from, const std::string& target) -> util::Status {
        armed = testsupport::FailFchmodOnThisThread(EPERM);
        return util::Fail(util::Errorf("rename {} {}: Invalid cross-device link", from, target));
      };
    });
    const mode_t mask = ::umask(kMask);
    // The settings store sets its files' modes too, on the same thread: not the point here.
    const bool started = m->Move(lib, to, [] { return util::Status{}; }).has_value();
    const auto s = finished(*m);
    ::umask(mask);
    ASSERT_TRUE(started);
    if (!armed) {
      unrefused = true;
      continue;
    }
    EXPECT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
    EXPECT_EQ(tree(to), withoutLinks_);
    for (const auto& [rel, mode] : modes) {
      struct stat st {};
      ASSERT_EQ(::stat((to + "/" + rel).c_str(), &st), 0) << rel;
      // A folder is open to its owner while it is filled.
      const mode_t made = (S_ISDIR(st.st_mode) ? mode | 0700 : mode) & ~kMask;
      EXPECT_EQ(st.st_mode & 07777, c.refused ? made : mode) << rel;
    }
  }
  if (unrefused) GTEST_SKIP() << "no seccomp filter may be set here: fchmod could not be refused";
}

// A folder of the library that cannot be looked at once opened fails the copy with the reason the
// system gave, not one made up.
TEST_F(Move, AFolderThatCannotBeLookedAtFailsWithItsOwnReason) {
  std::atomic<int> armed{-1};
  auto m = manager(true, [&](syncer::Options& o) {
    // The next entry the copy walks is the folder vovud.
    o.MoveCopied = [&](const std::string& rel) {
      if (rel == "index.json") armed = testsupport::FailFstatOnThisThread(EOVERFLOW) ? 1 : 0;
    };
  });
  const std::string to = dir / "copy";
  auto s = moveTo(*m, to);
  if (armed == 0) GTEST_SKIP() << "no seccomp filter may be set here";
  ASSERT_EQ(armed, 1);
  expectFailed(s, "stat " + lib + "/vovud: " + std::strerror(EOVERFLOW));
  EXPECT_EQ(tree(lib), original_);
  EXPECT_EQ(store_->Get().LibraryDir, lib);
}

// A folder too deep to copy fails the move with a message of ordinary length, which names the
// library; so does any long error, within the state's length, keeping its end.
TEST_F(Move, ErrorsStayShort) {
  std::string deep = lib + "/vovud/alpha";
  for (size_t i = 0; i < platform::kMaxTreeDepth + 10; i++) deep += "/d";
  put(deep + "/bottom.txt", "deep");
  snapshot();
  const std::string to = dir / "copy";
  auto s = moveTo(*manager(true), to);
  expectFailed(s, fmt::format("copy {}: more than {} folders deep", lib, platform::kMaxTreeDepth));
  expectUnmoved(to);
  fs::remove_all(lib + "/vovud/alpha/d");

  const std::string reason = "write settings.json: No space left on device";
  const std::string error = "save " + std::string(100'000, 'x') + "…" + reason;
  auto m = manager(true);
  ASSERT_TRUE(m->Move(lib, to, [&]() -> util::Status { return util::Fail(util::Error::New(error)); }).has_value());
  auto failed = finished(*m);
  EXPECT_EQ(failed.Phase, syncer::Phase::Failed);
  EXPECT_LE(failed.Error.size(), syncer::kStateTextBytes);
  EXPECT_EQ(failed.Error.substr(0, 7), "save xx");
  EXPECT_TRUE(failed.Error.ends_with(reason)) << failed.Error;
}

// The target was empty when checked; by the time the job opens it, something of the user's stands
// there: a file put into it, or a folder of the user's that another account renamed to its name
// (in a folder that account may write to), before the job made it or just as it made it. The copy
// never goes into it, so no failure of the copy (here a failing commit) can remove it.
TEST_F(Move, SomethingAppearingInTheTargetIsNeverRemoved) {
  const std::string to = dir / "target";
  const std::string notes = dir / "Notes";
  enum class When { BeforeTheJobMakesIt, AsTheJobMakesIt };
  struct Case {
    const char* name;
    When when;
    std::function<void()> appear;
  } cases[] = {
      {"a file put into it", When::BeforeTheJobMakesIt, [&] { put(to + "/user.txt", "mine"); }},
      {"the user's Notes renamed to its name", When::BeforeTheJobMakesIt, [&] { fs::rename(notes, to); }},
      {"the user's Notes renamed to its name as the job makes it", When::AsTheJobMakesIt,
       [&] { fs::rename(notes, to); }},
  };
  failCommit_ = true;
  bool unheld = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : {to, notes}) fs::remove_all(p);
    for (const char* name : {"a.txt", "deeper/b.txt", "deeper/c/d.bin"}) put(notes + "/" + name, name);
    commits_ = 0;
    std::map<std::string, std::string> appeared;
    auto appear = [&] {
      c.appear();
      appeared = tree(to);
    };
    // Outlives the manager, whose job thread it holds.
    std::unique_ptr<testsupport::HeldMkdir> held;
    std::atomic<bool> armed{true};
    syncer::Options o;
    o.MoveRename = [&](const std::string& from, const std::string& target) -> util::Status {
      if (c.when == When::BeforeTheJobMakesIt) {
        appear();
      } else {
        held = testsupport::HeldMkdir::Arm([&](std::string_view path) {
          if (path == to && appeared.empty()) appear();
        });
        armed = held != nullptr;
      }
      return util::Fail(util::Errorf("rename {} {}: Invalid cross-device link", from, target));
    };
    syncer::Manager m(nullptr, std::move(o));
    const auto s = moveTo(m, to);
    if (!armed) {
      unheld = true;
      continue;
    }
    expectFailed(s, syncer::ErrNotEmpty.text);
    ASSERT_FALSE(appeared.empty());
    EXPECT_EQ(tree(to), appeared);
    EXPECT_EQ(tree(lib), original_);
    EXPECT_EQ(commits_, 0);
  }
  if (unheld) GTEST_SKIP() << "no seccomp filter may be set here: a call could not be held";
}

// Something that is not the copy's stands in the target by the time the copy fails, however it
// fails: a folder of the user's renamed into it (also to a name the copy is still to make), a file
// at a name the copy makes, another account's entries. Only what the copy made goes; the rest
// stays as it is, and so does the target holding it.
TEST_F(Move, AfterAFailureOnlyWhatTheCopyMadeIsRemoved) {
  const std::string to = dir / "copy";
  const std::string notes = dir / "Notes";
  enum class Ending { CommitFails, Cancelled, CopyFails };
  struct Case {
    const char* name;
    std::string at;  // below the target, where notes goes; empty: another account's entries
    Ending ending;
    std::string error;  // of a failed move
  } cases[] = {
      {"the user's folder in the target, a failed commit", "Notes", Ending::CommitFails, ErrCommit.text},
      {"the user's folder in the target, cancelled", "Notes", Ending::Cancelled, ""},
      {"the user's folder in the target, a failed copy", "Notes", Ending::CopyFails,
       "index.json: open " + to + "/index.json: File exists"},
      {"the user's folder where the copy makes vovud", "vovud", Ending::CommitFails,
       "mkdir " + to + "/vovud: File exists"},
      {"another account's entries in the target, a failed commit", "", Ending::CommitFails, ErrCommit.text},
      {"another account's entries in the target, a failed copy", "", Ending::CopyFails,
       "index.json: open " + to + "/index.json: File exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.at.empty() && !testsupport::CanHandFilesAway()) continue;  // only root makes another account's
    for (const auto& p : {to, notes, dir / "theirs"}) fs::remove_all(p);
    for (const char* name : {"a.txt", "deeper/b.txt", "deeper/c/d.bin"}) put(notes + "/" + name, name);
    if (c.at.empty()) {
      put(dir / "theirs/their.txt", "theirs");
      put(dir / "theirs/folder/x.bin", "theirs too");
      ASSERT_TRUE(testsupport::HandToAnotherAccount(dir / "theirs"));
    }
    commits_ = 0;
    failCommit_ = c.ending == Ending::CommitFails;
    syncer::Manager* self = nullptr;
    std::map<std::string, std::string> left;  // what the target holds that is not the copy's
    auto m = manager(true, [&](syncer::Options& o) {
      o.MoveCopied = [&](const std::string& rel) {
        if (rel != "avatars/x.png") return;
        if (c.at.empty()) {
          fs::rename(dir / "theirs", to + "/theirs");
        } else {
          fs::rename(notes, to + "/" + c.at);
        }
        if (c.ending == Ending::Cancelled) self->Cancel();
        if (c.ending == Ending::CopyFails) put(to + "/index.json", "put there");
        left = tree(to);
        left.erase("avatars");
        left.erase("avatars/x.png");
      };
    });
    self = m;
    auto s = moveTo(*m, to);
    ASSERT_FALSE(left.empty());
    if (c.ending == Ending::Cancelled) {
      EXPECT_EQ(s.Phase, syncer::Phase::Cancelled);
    } else {
      expectFailed(s, c.error);
    }
    EXPECT_EQ(tree(to), left) << "only the copy is gone";
    EXPECT_EQ(tree(lib), original_);
    EXPECT_EQ(store_->Get().LibraryDir, lib);
    EXPECT_EQ(onIndex_, 0);
  }
}

TEST_F(Move, ParentThatCannotBeCreated) {
  std::string why;
  auto volume = movetest::Tmpfs::Mount(1 << 20, why, /*readOnly=*/true);
  if (!volume) GTEST_SKIP() << why;
  const std::string to = *volume / "parent/library";
  expectFailed(moveTo(*manager(false), to), "mkdir " + (*volume / "parent") + ": Read-only file system");
  expectUnmoved(to);
  EXPECT_EQ(commits_, 0);
}

TEST_F(Move, Refusals) {
  auto m = manager(false);
  put(dir / "full/.hidden", "");
  auto notEmpty = m->Move(lib, dir / "full", commit(dir / "full"));
  ASSERT_FALSE(notEmpty.has_value());
  EXPECT_TRUE(notEmpty.error().Is(syncer::ErrNotEmpty));
  EXPECT_TRUE(m->Move(lib, lib + "/", commit(lib)).error().Is(syncer::ErrSameFolder));
  EXPECT_TRUE(m->Move(lib, lib + "/x", commit(lib)).error().Is(syncer::ErrNested));
  put(dir / "plain-file", "x");
  auto unlisted = m->Move(lib, dir / "plain-file/lib", commit(dir / "plain-file/lib"));
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_EQ(unlisted.error().Message(), "open " + (dir / "plain-file/lib") + ": Not a directory");
  EXPECT_EQ(m->Snapshot().Phase, syncer::Phase::Idle) << "a refusal starts no job";
  EXPECT_EQ(commits_, 0);

  // Busy while another job runs: here a move held in its copy.
  gate_.At(1);
  auto* copying = manager(true);
  const std::string to = dir / "copy";
  ASSERT_TRUE(copying->Move(lib, to, commit(to)).has_value());
  ASSERT_TRUE(gate_.WaitReached());
  auto busy = copying->Move(lib, dir / "other", commit(dir / "other"));
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().Is(syncer::ErrBusy));
  auto noSync = copying->Start(lib);
  ASSERT_FALSE(noSync.has_value());
  EXPECT_TRUE(noSync.error().Is(syncer::ErrBusy));
  gate_.Open();
  EXPECT_EQ(finished(*copying).Phase, syncer::Phase::Done);
  EXPECT_FALSE(fs::exists(dir / "other"));
}

TEST_F(Move, ACancelAfterTheRenameDoesNotHideAFailedCommit) {
  failCommit_ = true;
  syncer::Manager* self = nullptr;
  syncer::Options o;
  o.MoveRename = [&](const std::string& from, const std::string& to) -> util::Status {
    if (std::rename(from.c_str(), to.c_str()) != 0) return util::Fail(util::Errorf("rename failed"));
    self->Cancel();  // the user cancels while the commit runs
    return {};
  };
  syncer::Manager m(nullptr, std::move(o));
  self = &m;
  auto s = moveTo(m, dir / "new");
  EXPECT_EQ(s.Phase, syncer::Phase::Failed);
  EXPECT_EQ(s.Error, ErrCommit.text);
  EXPECT_EQ(tree(lib), original_);
}

}  // namespace

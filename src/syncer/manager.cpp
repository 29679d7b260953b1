#include "syncer/manager.h"

#include <utility>

namespace syncer {

Manager::Manager(std::shared_ptr<syncer::Client> client, Options options)
    : Client(std::move(client)),
      freeSpace_(std::move(options.FreeSpace)),
      frame_(mu_, std::move(options.Tick)),
      mover_(frame_, std::move(options.MoveRename), std::move(options.MoveCopied)),
      fetcher_(Client, frame_),
      avatars_(fetcher_),
      catalog_(fetcher_, avatars_, meta_),
      firmwareFetch_(fetcher_, meta_),
      firmware_(
          frame_, throttle_,
          [this](const util::Context& ctx, const library::Library& lib, const remotePlay& play) {
            return fetchFirmware(ctx, lib, play);
          },
          [this](const std::string& slug, const std::optional<util::Error>& err) { fetchDone(slug, err); }),
      throttle_(std::move(options.PauseClock), std::move(options.PauseWait)),
      fetchLimit_(options.FetchLimit) {
  }

std::unique_ptr<Manager> New(std::shared_ptr<Client> client) { return std::make_unique<Manager>(std::move(client)); }

Manager::~Manager() {
  // The job's body uses the members below the frame.
  frame_.Close();
  std::jthread fetch;
  {
    std::lock_guard lock(mu_);
    fetch = std::move(fetchThread_);
  }
  // A single fetch ends at its next step once its context is cancelled.
  life_.Cancel();
  if (fetch.joinable()) fetch.join();
}

void Manager::OnIndex(std::function<void()> hook) { onIndex_.Set(std::move(hook)); }

State Manager::Snapshot() const { return frame_.Snapshot(); }

util::Result<util::Context> Manager::begin(JobKind kind) {
  // The check runs under mu_, which guards the fetch record too.
  return frame_.Begin(kind, [this] { return fetch_.Running; });
}

UpdateInfo Manager::Update() const {
  std::lock_guard lock(mu_);
  return update_;
}

FetchState Manager::Fetch() const {
  std::lock_guard lock(mu_);
  return fetch_;
}

void Manager::finish(Phase phase, std::optional<util::Code> code, const std::optional<util::Error>& err) {
  frame_.Finish(phase, code, err);
  firmware_.Close();
}

bool Manager::Running() const { return frame_.Running(); }

ReadyList Manager::Ready() const { return ready_.List(); }

void Manager::ResetReady() { ready_.Reset(); }

util::Status Manager::Move(const std::string& from, const std::string& to, CommitStep commit) {
  TRY(CheckMoveTarget(from, to));
  const std::string oldDir = TRY(absolutePath(from));
  const std::string newDir = TRY(absolutePath(to));
  util::Context ctx = TRY(begin(JobKind::Move));
  return launch([this, ctx, oldDir, newDir, commit = std::move(commit)] {
    auto moved = mover_.Run(ctx, oldDir, newDir, commit);
    if (moved) {
      onIndex_.Call();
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

void Manager::Cancel() { frame_.Cancel(); }

}  // namespace syncer

#include "syncer/manager.h"

#include <utility>

namespace syncer {

Manager::Manager(std::shared_ptr<syncer::Client> client, Options options)
    : Client(std::move(client)),
      tick_(std::move(options.Tick)),
      moveRename_(std::move(options.MoveRename)),
      moveCopied_(std::move(options.MoveCopied)),
      freeSpace_(std::move(options.FreeSpace)),
      throttle_(std::move(options.PauseClock), std::move(options.PauseWait)),
      fetchLimit_(options.FetchLimit) {
  }

std::unique_ptr<Manager> New(std::shared_ptr<Client> client) { return std::make_unique<Manager>(std::move(client)); }

Manager::~Manager() {
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_->Cancel();
  }
  {
    // The job, woken by the cancel, finishes and joins its sampler on its way out.
    std::lock_guard threads(threadMu_);
    if (thread_.joinable()) thread_.join();
  }
  std::jthread sampler;
  std::jthread fetch;
  {
    std::lock_guard lock(mu_);
    sampler = std::move(sampler_);
    fetch = std::move(fetchThread_);
  }
  if (sampler.joinable()) sampler.join();
  // A single fetch ends at its next step once its context is cancelled.
  life_.Cancel();
  if (fetch.joinable()) fetch.join();
}

void Manager::OnIndex(std::function<void()> hook) {
  std::lock_guard lock(hookMu_);
  onIndex_ = std::move(hook);
}

void Manager::callOnIndex() {
  // Held through the call: once OnIndex has replaced the hook, the old one is neither running
  // nor called again, so its owner may go.
  std::lock_guard lock(hookMu_);
  if (onIndex_) onIndex_();
}

State Manager::Snapshot() const {
  std::lock_guard lock(mu_);
  State s = state_;
  s.BytesDone = bytes_.load();
  return s;
}

UpdateInfo Manager::Update() const {
  std::lock_guard lock(mu_);
  return update_;
}

FetchState Manager::Fetch() const {
  std::lock_guard lock(mu_);
  return fetch_;
}

bool Manager::Running() const {
  std::lock_guard lock(mu_);
  return state_.Running;
}

ReadyList Manager::Ready() const {
  std::lock_guard lock(mu_);
  // std::string orders by unsigned byte value.
  return ReadyList{.Slugs = {ready_.begin(), ready_.end()}, .Version = readyVersion_};
}

void Manager::ResetReady() {
  std::lock_guard lock(mu_);
  ready_.clear();
  ++readyVersion_;
}

void Manager::markReady(const std::string& slug) {
  std::lock_guard lock(mu_);
  ready_.insert(slug);
  ++readyVersion_;
}

void Manager::Cancel() {
  std::lock_guard lock(mu_);
  if (cancel_ && state_.Running) cancel_->Cancel();
}

}  // namespace syncer

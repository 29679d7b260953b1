#include "flasher/manager.h"

#include <fcntl.h>

#include <memory>
#include <utility>

#include "firmware/firmware.h"
#include "library/library.h"
#include "platform/beneath.h"
#include "platform/fd.h"
#include "util/coded_error.h"
#include "util/format.h"
#include "util/guard.h"

namespace flasher {

using device::JobKind;
using device::Stage;

namespace {

// The pre-check's code for a firmware file error.
util::Code imageCode(const util::Error& err) {
  if (err.Is(firmware::ErrSHA256Mismatch) || err.Is(firmware::ErrSizeMismatch)) return util::Code::Checksum;
  if (err.Is(firmware::ErrWrongChip)) return util::Code::ImageChip;
  return util::Code::Image;
}

// The play's firmware file, opened once, for the check and for the write: below the library
// folder through no link, and only when it and its folders are this account's, since another
// account could put an image of its choice there with a record to match. Read without blocking.
util::Result<platform::Fd> openImage(const Job& job) {
  if (job.Library.empty()) return util::Fail(util::Error::New("no library folder"));
  if (!library::ValidSlug(job.Slug)) return util::Fail(util::Errorf("invalid play slug {}", util::Quote(job.Slug)));
  return platform::OpenBeneath(job.Library, library::PlayRef(job.Slug, library::kFirmwareFile),
                               O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

// A restore request is a backup or, whatever else it says, a factory restore.
JobKind restoreKind(const RestoreRequest& job) {
  return job.Kind == JobKind::Backup ? JobKind::Backup : JobKind::Restore;
}

bool isCancelled(const util::Error& err) {
  return util::CodeOf(err) == util::Code::Cancelled;
}

}  // namespace

std::unique_ptr<Manager> New(std::shared_ptr<Runner> runner) { return std::make_unique<Manager>(std::move(runner)); }

Manager::Manager(std::shared_ptr<Runner> runner, Deadlines deadlines)
    : runner_(std::move(runner)), deadlines_(deadlines) {}

Manager::~Manager() {
  {
    std::lock_guard lock(mu_);
    // The stop signal goes first: a job woken by the cancel must already see it.
    if (stop_) stop_->Request();  // a job past its point of no return ends with its context
    if (cancel_) cancel_->Cancel();
  }
  thread_.Join();
}

State Manager::Snapshot() const {
  std::lock_guard lock(mu_);
  State s = state_;
  s.Logs.assign(logs_.begin(), logs_.end());
  return s;
}

bool Manager::Active() const {
  std::lock_guard lock(mu_);
  return state_.Active;
}

void Manager::Reset() {
  std::lock_guard lock(mu_);
  if (state_.Active) return;
  state_ = State{};
  logs_.clear();
}

void Manager::begin(JobKind kind, Stage stage) {
  state_ = State{};
  state_.Active = true;
  state_.Kind = kind;
  state_.Stage = stage;
  state_.StartedAt = util::Time::Now();
  logs_.clear();
}

template <class Body>
util::Status Manager::launch(Body body) {
  // The previous job has ended (Active went false under mu_); only its thread's last steps may
  // still be running.
  util::Status started = thread_.Launch(std::move(body));
  if (!started) {
    // Nothing was done to the gadget; the job that began has failed.
    {
      std::lock_guard lock(mu_);
      if (cancel_) cancel_->Cancel();
    }
    fail(util::Code::Other, started.error());
  }
  return started;
}

util::Status Manager::Start(Job job) {
  util::Context ctx = util::Context::Background();
  {
    std::lock_guard lock(mu_);
    if (state_.Active) return util::Fail(ErrBusy);
    // Independent of the request that started the job.
    ctx = util::Context::Background().WithTimeout(deadlines_.Flash);
    cancel_ = ctx;
    stop_.reset();  // a flash job cannot be stopped
    begin(JobKind::Flash, Stage::Checking);
    state_.Slug = job.Slug;
    state_.Port = job.Port;
  }
  return launch([this, ctx, job = std::move(job)] { run(ctx, job); });
}

void Manager::run(util::Context ctx, Job job) {
  const util::CancelOnExit release(ctx);

  const std::string path = library::Library{job.Library}.FirmwarePath(job.Slug);
  auto image = openImage(job);
  if (!image) {
    fail(util::Code::Image, image.error());
    return;
  }
  auto file = std::make_shared<const platform::Fd>(std::move(*image));
  if (auto st = firmware::VerifyOpen(file->Get(), path, job.Size, job.SHA256); !st) {
    fail(imageCode(st.error()), st.error());
    return;
  }
  device::Request req{
      .Kind = JobKind::Flash,
      .Port = job.Port,
      .Image = path,
      .ImageFile = std::move(file),
      .SHA256 = job.SHA256,
      .Size = job.Size,
      .Baud = job.Baud,
      .BackupDir = job.BackupDir,
  };
  device::Emit emit = [this](const device::Event& e) { event(e); };
  finish(util::guard([&] { return runner_->Flash(ctx, req, emit); }));
}

util::Status Manager::StartRestore(RestoreRequest job) {
  util::Context ctx = util::Context::Background();
  std::shared_ptr<device::StopSignal> stop;
  {
    std::lock_guard lock(mu_);
    if (state_.Active) return util::Fail(ErrBusy);
    ctx = util::Context::Background().WithTimeout(deadlines_.Restore);
    cancel_ = ctx;
    // A fresh signal per job: a stop requested for an earlier job stays with that job.
    stop_ = std::make_shared<device::StopSignal>();
    stop = stop_;
    begin(restoreKind(job), Stage::Preparing);
  }
  return launch([this, ctx, job = std::move(job), stop] { runRestore(ctx, job, stop); });
}

void Manager::runRestore(util::Context ctx, RestoreRequest job, std::shared_ptr<device::StopSignal> stop) {
  const util::CancelOnExit release(ctx);

  device::Request req{
      .Kind = restoreKind(job),
      .BackupDir = job.BackupDir,
      .FirmwareDir = job.FirmwareDir,
      .FullBackup = job.FullBackup,
  };
  device::Emit emit = [this](const device::Event& e) { event(e); };
  auto result = util::guard([&] { return runner_->Restore(ctx, req, emit, stop); });
  if (!result && isCancelled(result.error())) {
    std::lock_guard lock(mu_);
    state_.Active = false;
    state_.Stage = Stage::Cancelled;
    state_.Cancelling = false;
    state_.EndedAt = util::Time::Now();
    return;
  }
  finish(result);
}

void Manager::finish(const util::Status& result) {
  if (result) {
    std::lock_guard lock(mu_);
    state_.Active = false;
    state_.Stage = Stage::Done;
    state_.Percent = 100;
    state_.EndedAt = util::Time::Now();
    return;
  }
  fail(util::CodeOf(result.error()).value_or(util::Code::Other), result.error());
}

void Manager::fail(util::Code code, const util::Error& err) {
  std::lock_guard lock(mu_);
  state_.Active = false;
  state_.Stage = Stage::Failed;
  state_.ErrorCode = code;
  state_.Error = err.Message();
  state_.EndedAt = util::Time::Now();
}

bool Manager::Cancel() {
  std::lock_guard lock(mu_);
  // The job says no once it has begun writing; a flash job has no signal at all.
  if (!state_.Active || !stop_ || !stop_->Request()) return false;
  state_.Cancelling = true;
  return true;
}

void Manager::event(const device::Event& e) {
  using device::EventType;
  std::lock_guard lock(mu_);
  switch (e.Type) {
    case EventType::Log:
      if (logs_.size() >= kLogCap) logs_.erase(logs_.begin(), logs_.begin() + kLogTrim);
      logs_.push_back(e.Message);
      return;
    case EventType::Hint:
      state_.Hint = e.Code;
      if (!e.Port.empty()) state_.Port = e.Port;
      return;
    case EventType::Stage:
      state_.Stage = e.Stage;
      if (e.Stage == Stage::Writing || e.Stage == Stage::Verifying || e.Stage == Stage::Backup) state_.Percent = 0;
      if (e.Stage == Stage::Connecting) state_.Hint.clear();
      return;
    case EventType::CardID:
      state_.CardID = e.Status;
      state_.CardIDOverwritten = e.Overwrite && e.Status == "keys";
      return;
    case EventType::Progress:
      state_.Percent = e.Percent;
      return;
    case EventType::Identified:
      state_.Chip = e.Chip;
      state_.MAC = e.MAC;
      state_.Flash = e.Flash;
      state_.Hint.clear();
      return;
    case EventType::Complete:
      state_.Restarted = e.Restarted;
      state_.File = e.File;
      if (!e.Session.empty()) state_.Session = e.Session;
      if (!e.CardID.empty()) state_.CardID = e.CardID;
      return;
    case EventType::None:
      return;
  }
}

}  // namespace flasher

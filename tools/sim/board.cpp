/*
 * Simulates the wire between a host serial port and a chip: two timed byte queues, modem lines
 * that reset the chip and pick its boot mode, and boot and watchdog timers. All state sits under
 * mu_, and cv_ is notified on every change, so host reads, chip reads and RunTimers recheck their
 * conditions. Each reset or reboot bumps gen_; chip-side calls carry the generation they started
 * in and fail with ErrChipReset once it has moved on. Delayed boots and watchdog expiry happen
 * only while RunTimers runs on its own thread, and Stop wakes every waiter.
 */
#include "sim/board.h"

#include <algorithm>

namespace sim {

namespace {

// Far-future deadlines overflow some wait implementations; an hour is as good as forever here.
Clock::time_point bounded(Clock::time_point t) {
  // Example: a deadline of time_point::max() becomes now plus one hour; every waiter loops and
  // rechecks, so the cap only adds a wake-up.
  auto cap = Clock::now() + std::chrono::hours(1);
  return t < cap ? t : cap;
}

}  // namespace

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::Reset: return "reset";
    case Mode::Firmware: return "firmware";
    case Mode::Bootloader: return "bootloader";
    case Mode::Stub: return "stub";
    case Mode::Silent: return "silent";
  }
  // Reached only for a value outside the enum's named members.
  return "?";
}

Board::Board(Link link, BoardTiming timing, Mode startMode, int bootBaud)
    : link_(link),
      timing_(timing),
      bootBaud_(bootBaud),
      toChip_(timing.lineTiming),
      toHost_(timing.lineTiming),
      hostRate_(115200),
      chipRate_(bootBaud),
      mode_(startMode) {}

// --- host side ---

size_t Board::HostRead(std::span<unsigned char> buf, Clock::time_point deadline, const std::function<bool()>& closed) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed()) return 0;
    auto now = Clock::now();
    auto t = toHost_.DeliveryTime(timing_.rxLatency);
    // Returns once data is due or the deadline has passed, whichever comes first, taking whatever
    // Pop yields at that moment; a closed port returns 0.
    if (t <= now || now >= deadline) return toHost_.Pop(buf, now, hostReceiveRate());
    cv_.wait_until(lk, bounded(std::min(t, deadline)));
  }
}

bool Board::HostWrite(std::span<const unsigned char> data, const std::function<bool()>& closed) {
  std::unique_lock lk(mu_);
  if (closed()) return false;
  int baud = hostSendBaud();
  auto last = toChip_.Push(data, baud, Clock::now());
  cv_.notify_all();
  // The writer blocks until only hostTxBuffer bytes' worth of sending time is left before its last
  // byte goes out, as a full transmit buffer would hold it.
  auto until = last - ByteTime(baud) * static_cast<int64_t>(timing_.hostTxBuffer);
  while (Clock::now() < until) {
    if (closed()) return false;
    cv_.wait_until(lk, until);
  }
  return true;
}

void Board::HostDropInput() {
  std::lock_guard lk(mu_);
  toHost_.DropArrived(Clock::now());
}

void Board::SetHostBaud(int baud) {
  std::lock_guard lk(mu_);
  hostRate_.Set(baud, Clock::now());
}

int Board::HostBaud() const {
  std::lock_guard lk(mu_);
  return hostBaudLocked();
}

void Board::SetHostFollowsChip(bool on) {
  std::lock_guard lk(mu_);
  hostFollowsChip_ = on;
}

void Board::SetHostNotify(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  hostNotify_ = std::move(fn);
}

Clock::time_point Board::HostDeliveryTime() const {
  std::lock_guard lk(mu_);
  return toHost_.DeliveryTime(timing_.rxLatency);
}

size_t Board::ChipInFlight() const {
  std::lock_guard lk(mu_);
  return toChip_.InFlight(Clock::now());
}

void Board::Wake() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

void Board::SetModemLine(ModemLine line, bool level, bool record) {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  if (record) modemLog_.push_back(ModemEvent{now, line, level});
  bool oldDtr = dtr_;
  (line == ModemLine::RTS ? rts_ : dtr_) = level;
  // Reset is RTS high with DTR low. downloadLatch_ keeps DTR's level from before this change, so
  // it is true only when DTR fell while RTS was high, which on the USB link boots the bootloader
  // on release.
  bool reset = rts_ && !dtr_;  // EN pulled low (bridge) or the USB peripheral's reset state
  if (reset && !held_) {
    held_ = true;
    downloadLatch_ = oldDtr;
    gen_++;
    mode_ = Mode::Reset;
    bootAt_.reset();
    watchdogAt_.reset();
    timersVersion_++;
    resets_++;
    toChip_.Clear();
    // toChip_ is emptied entirely, while toHost_ only loses the bytes still in flight.
    toHost_.DropInFlight(now);
    chipRate_.Set(bootBaud_, now);
    cv_.notify_all();
  } else if (!reset && held_) {
    held_ = false;
    if (link_ == Link::UartBridge) {
      // IO0 is sampled once EN has risen through the RC delay.
      sampleIo0_ = true;
      // On the bridge the mode is chosen later by RunTimers from the line levels at that moment;
      // the USB link below decides at once from the latch.
      bootAt_ = now + timing_.enRiseDelay;
    } else {
      sampleIo0_ = false;
      bootMode_ = downloadLatch_ ? Mode::Bootloader : Mode::Firmware;
      bootAt_ = now;
    }
    timersVersion_++;
    cv_.notify_all();
  }
}

// --- chip side ---

bool Board::Stale(uint64_t gen) const {
  std::lock_guard lk(mu_);
  return stopping_ || gen != gen_;
}

util::Result<size_t> Board::ChipRead(uint64_t gen, std::span<unsigned char> buf, Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  for (;;) {
    // A reset since the caller took gen fails the read, so chip code from an earlier boot stops
    // here.
    if (stopping_ || gen != gen_) return util::Fail(ErrChipReset);
    auto now = Clock::now();
    auto t = toChip_.DeliveryTime(timing_.rxLatency);
    if (t <= now || now >= deadline) return toChip_.Pop(buf, now, chipReceiveRate());
    cv_.wait_until(lk, bounded(std::min(t, deadline)));
  }
}

util::Status Board::ChipWrite(uint64_t gen, std::span<const unsigned char> data) {
  std::unique_lock lk(mu_);
  if (stopping_ || gen != gen_) return util::Fail(ErrChipReset);
  int baud = wireBaud(chipRate_.Current());
  auto last = toHost_.Push(data, baud, Clock::now());
  if (hostNotify_) hostNotify_();
  cv_.notify_all();
  // Like HostWrite, the chip blocks until only chipTxFifo bytes' worth of sending time remains.
  auto until = last - ByteTime(baud) * static_cast<int64_t>(timing_.chipTxFifo);
  while (Clock::now() < until) {
    if (stopping_ || gen != gen_) return util::Fail(ErrChipReset);
    cv_.wait_until(lk, until);
  }
  return {};
}

util::Status Board::ChipWaitTxIdle(uint64_t gen) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopping_ || gen != gen_) return util::Fail(ErrChipReset);
    auto now = Clock::now();
    // Returns once every byte sent to the host has arrived; a reset in the meantime fails it with
    // ErrChipReset.
    if (toHost_.InFlight(now) == 0) return {};
    cv_.wait_until(lk, toHost_.LastArrival());
  }
}

int Board::ChipBaud() const {
  std::lock_guard lk(mu_);
  return chipRate_.Current();
}

void Board::SetChipBaud(int baud) {
  std::lock_guard lk(mu_);
  chipRate_.Set(baud, Clock::now());
  cv_.notify_all();
}

// --- run state ---

void Board::rebootLocked(Mode mode, Clock::duration delay, bool counted, Clock::time_point now) {
  gen_++;
  if (counted) resets_++;
  toChip_.Clear();
  toHost_.DropInFlight(now);
  chipRate_.Set(bootBaud_, now);
  watchdogAt_.reset();
  sampleIo0_ = false;
  // A zero or negative delay starts the mode at once; otherwise the chip stays in Reset until
  // RunTimers reaches bootAt_.
  if (delay <= Clock::duration::zero()) {
    mode_ = mode;
    bootAt_.reset();
  } else {
    mode_ = Mode::Reset;
    bootMode_ = mode;
    bootAt_ = now + delay;
  }
  timersVersion_++;
  cv_.notify_all();
}

void Board::Reboot(Mode mode, Clock::duration delay, bool counted) {
  std::lock_guard lk(mu_);
  rebootLocked(mode, delay, counted, Clock::now());
}

void Board::SetModeInGen(uint64_t gen, Mode mode) {
  std::lock_guard lk(mu_);
  // A late call from a chip loop of an earlier generation is ignored.
  if (gen != gen_) return;
  mode_ = mode;
  cv_.notify_all();
}

std::optional<std::pair<Mode, uint64_t>> Board::AwaitRunning(uint64_t lastGen, bool& freshBoot) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopping_ || mode_ != Mode::Reset; });
  if (stopping_) return std::nullopt;
  // freshBoot is true when gen_ has moved past the caller's lastGen, meaning a reset happened in
  // between.
  freshBoot = gen_ != lastGen;
  return std::pair{mode_, gen_};
}

Mode Board::CurrentMode() const {
  std::lock_guard lk(mu_);
  return mode_;
}

bool Board::WaitForMode(Mode m, Clock::duration timeout) {
  std::unique_lock lk(mu_);
  // Returns false when m is not reached within timeout.
  return cv_.wait_for(lk, timeout, [&] { return mode_ == m; });
}

int Board::ResetCount() const {
  std::lock_guard lk(mu_);
  return resets_;
}

std::vector<ModemEvent> Board::ModemLog() const {
  std::lock_guard lk(mu_);
  return modemLog_;
}

void Board::ClearModemLog() {
  std::lock_guard lk(mu_);
  modemLog_.clear();
}

void Board::SetWatchdog(std::optional<Clock::time_point> expiry) {
  std::lock_guard lk(mu_);
  watchdogAt_ = expiry;
  // Bumping timersVersion_ makes RunTimers recompute when it wakes; nullopt disarms the watchdog.
  timersVersion_++;
  cv_.notify_all();
}

void Board::RunTimers(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested() && !stopping_) {
    auto now = Clock::now();
    if (bootAt_ && *bootAt_ <= now) {
      bootAt_.reset();
      if (sampleIo0_) {
        // IO0 counts as low when DTR is high and RTS is low, which boots the bootloader.
        bool io0Low = dtr_ && !rts_;
        mode_ = io0Low ? Mode::Bootloader : Mode::Firmware;
        sampleIo0_ = false;
      } else {
        mode_ = bootMode_;
      }
      timersVersion_++;
      cv_.notify_all();
      continue;
    }
    if (watchdogAt_ && *watchdogAt_ <= now) {
      // The restart leaves the bootloader for good: the chip no longer answers.
      rebootLocked(Mode::Silent, Clock::duration::zero(), true, now);
      continue;
    }
    auto next = Clock::time_point::max();
    if (bootAt_) next = std::min(next, *bootAt_);
    if (watchdogAt_) next = std::min(next, *watchdogAt_);
    uint64_t seen = timersVersion_;
    // Sleeps until the earliest timer, a stop request or any change to timersVersion_; with no
    // timer armed, next is max and bounded keeps the wait finite.
    cv_.wait_until(lk, stop, bounded(next), [&] { return stopping_ || timersVersion_ != seen; });
  }
}

void Board::Stop() {
  std::lock_guard lk(mu_);
  // Afterwards every chip call fails, AwaitRunning returns nullopt and RunTimers leaves its loop.
  stopping_ = true;
  cv_.notify_all();
}

}  // namespace sim

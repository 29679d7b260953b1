/*
 * Holds the faults a test arms, under one mutex, for the On/Take calls to use up as commands,
 * blocks, write regions and frames pass. Each armed fault counts down on its events and is removed
 * once spent. Clear disarms all of them.
 */
#include "sim/faults.h"

#include <algorithm>

namespace sim {

// nth 1 drops the next matching command; nth 0 or less never fires and is removed at the next
// OnCommand.
void FaultInjector::DropReply(uint8_t op, int nth) {
  std::lock_guard lk(mu_);
  drops_.push_back(Countdown{op, nth});
}

void FaultInjector::DelayReply(uint8_t op, Clock::duration delay, int times) {
  std::lock_guard lk(mu_);
  delays_.push_back(Delay{op, delay, times});
}

void FaultInjector::FailBlock(uint32_t block, int times, uint8_t code) {
  std::lock_guard lk(mu_);
  blocks_.push_back(Block{block, times, code});
}

void FaultInjector::CorruptWrite(int nth) {
  std::lock_guard lk(mu_);
  corrupt_.push_back(nth);
}

void FaultInjector::Unsupported(uint8_t op, bool on) {
  std::lock_guard lk(mu_);
  // Erasing first keeps one entry per op, however often it is armed.
  std::erase(unsupported_, op);
  if (on) unsupported_.push_back(op);
}

void FaultInjector::Noise(Bytes noise, int frames) {
  std::lock_guard lk(mu_);
  noise_ = std::move(noise);
  noiseFrames_ = frames;
}

void FaultInjector::BadEscape(int frames) {
  std::lock_guard lk(mu_);
  badEscapes_ = frames;
}

void FaultInjector::Silence(bool on) {
  std::lock_guard lk(mu_);
  silent_ = on;
}

void FaultInjector::Clear() {
  std::lock_guard lk(mu_);
  drops_.clear();
  delays_.clear();
  blocks_.clear();
  corrupt_.clear();
  unsupported_.clear();
  noise_.clear();
  noiseFrames_ = 0;
  badEscapes_ = 0;
  silent_ = false;
}

ReplyPlan FaultInjector::OnCommand(uint8_t op) {
  std::lock_guard lk(mu_);
  ReplyPlan plan;
  // Countdowns for other ops are left untouched by the short-circuit. Several countdowns may hit
  // the same command.
  for (auto& c : drops_) {
    if (c.op == op && --c.left == 0) plan.drop = true;
  }
  std::erase_if(drops_, [](const Countdown& c) { return c.left <= 0; });
  for (auto& d : delays_) {
    if (d.op == op && d.times > 0) {
      // Matching delays add up. Each one applies to its next `times` commands.
      plan.delay += d.d;
      d.times--;
    }
  }
  std::erase_if(delays_, [](const Delay& d) { return d.times <= 0; });
  plan.unsupported = std::find(unsupported_.begin(), unsupported_.end(), op) != unsupported_.end();
  return plan;
}

std::optional<std::array<unsigned char, 2>> FaultInjector::OnBlock(uint32_t block) {
  std::lock_guard lk(mu_);
  // Only the first matching entry is used per call; the status is 1 followed by the configured
  // code.
  for (auto& b : blocks_) {
    if (b.block == block && b.times > 0) {
      b.times--;
      std::array<unsigned char, 2> st{1, b.code};
      std::erase_if(blocks_, [](const Block& x) { return x.times <= 0; });
      return st;
    }
  }
  return std::nullopt;
}

bool FaultInjector::OnWriteRegion() {
  std::lock_guard lk(mu_);
  bool hit = false;
  // Every countdown ticks on every region, whatever its content.
  for (int& left : corrupt_) {
    if (--left == 0) hit = true;
  }
  std::erase_if(corrupt_, [](int left) { return left <= 0; });
  return hit;
}

Bytes FaultInjector::TakeNoise() {
  std::lock_guard lk(mu_);
  if (noiseFrames_ <= 0) return {};
  noiseFrames_--;
  // The same noise bytes are returned for each of the next `frames` frames, then nothing.
  return noise_;
}

bool FaultInjector::TakeBadEscape() {
  std::lock_guard lk(mu_);
  if (badEscapes_ <= 0) return false;
  badEscapes_--;
  return true;
}

bool FaultInjector::Silent() const {
  std::lock_guard lk(mu_);
  return silent_;
}

}  // namespace sim

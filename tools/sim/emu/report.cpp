/*
 * Gathers violations and crashes under one mutex, and the getters return copies. Only the first
 * 100 violations are kept, while crashes are unbounded. Problems lists crashes before violations,
 * one line each.
 */
#include "sim/emu/report.h"

namespace sim::emu {

void Report::Violation(std::string what) {
  std::lock_guard lk(mu_);
  if (violations_.size() < 100) violations_.push_back(std::move(what));
}

void Report::Crash(std::string what) {
  std::lock_guard lk(mu_);
  crashes_.push_back(std::move(what));
}

std::vector<std::string> Report::Violations() const {
  std::lock_guard lk(mu_);
  return violations_;
}

std::vector<std::string> Report::Crashes() const {
  std::lock_guard lk(mu_);
  return crashes_;
}

std::string Report::Problems() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& c : crashes_) out += "crash: " + c + "\n";
  for (const auto& v : violations_) out += "violation: " + v + "\n";
  return out;
}

}  // namespace sim::emu

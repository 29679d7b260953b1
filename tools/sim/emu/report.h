#pragma once
// What an emulated stub run noticed, for tests and figures. Thread-safe: the chip thread writes,
// the test reads.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim::emu {

class Report {
 public:
  // Something the real chip would not have tolerated or would have done differently (a write
  // into a full FIFO, the inflater's state overwritten, ...). A correct stub causes none.
  void Violation(std::string what);
  // The emulated CPU stopped on a fault (bad memory access, unknown ROM call, bad instruction).
  void Crash(std::string what);
  std::vector<std::string> Violations() const;
  std::vector<std::string> Crashes() const;
  // Everything noticed, one per line; empty when the run was clean.
  std::string Problems() const;

  std::atomic<uint64_t> instructions{0};  // counted only when asked for (slow)
  std::atomic<uint64_t> romCalls{0};
  std::atomic<uint64_t> inflateCalls{0};
  std::atomic<uint64_t> starts{0};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> violations_;
  std::vector<std::string> crashes_;
};

}  // namespace sim::emu

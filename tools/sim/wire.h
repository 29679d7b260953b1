#pragma once
// One direction of a UART line: bytes with the rate they were sent at and the moment their stop
// bit ends. Not locked: the board guards both wires with its own mutex.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/chip.h"

namespace sim {

// Ten bits per byte: start, eight data, stop.
Clock::duration ByteTime(int baud);

// A receiver's rate with its last change, so a byte is judged by the rate in force when it
// arrived rather than when it is read.
class RateHistory {
 public:
  explicit RateHistory(int baud) : rate_(baud), prev_(baud) {}
  int Current() const { return rate_; }
  void Set(int baud, Clock::time_point now);
  int At(Clock::time_point t) const { return t >= changedAt_ ? rate_ : prev_; }

 private:
  int rate_;
  int prev_;
  Clock::time_point changedAt_{};
};

// True when a byte sent at one rate is garbled by a receiver at the other (over 3% apart).
bool RatesMismatch(int sent, int received);
// What a receiver at the wrong rate makes of a byte: never the byte itself.
unsigned char Garble(unsigned char b);

class Wire {
 public:
  // lineTiming false makes every byte arrive the moment it is sent.
  explicit Wire(bool lineTiming) : timed_(lineTiming) {}

  // Queues bytes sent at `baud` behind whatever is still on the wire; returns the moment the
  // last one arrives.
  Clock::time_point Push(std::span<const unsigned char> data, int baud, Clock::time_point now);
  // Takes the bytes that have arrived by `now`, garbling those whose rate differs from the
  // receiver's at their arrival.
  size_t Pop(std::span<unsigned char> out, Clock::time_point now, const RateHistory& receiver);
  // Drops the bytes that have arrived by `now` (an input-buffer reset); later ones stay.
  void DropArrived(Clock::time_point now);
  // Drops the bytes still in flight after `now` (the sender was reset).
  void DropInFlight(Clock::time_point now);
  void Clear();

  bool Empty() const { return count_ == 0; }
  size_t Size() const { return count_; }
  Clock::time_point FirstArrival() const;
  Clock::time_point LastArrival() const;
  // When a reader should wake: at the first arrival, but batching the bytes that follow it
  // within `latency` (a USB bridge's or driver's delivery latency).
  Clock::time_point DeliveryTime(Clock::duration latency) const;
  // Bytes queued that arrive after `now` (the transmit backlog).
  size_t InFlight(Clock::time_point now) const;

 private:
  struct Entry {
    Clock::time_point due;
    int baud;
    unsigned char b;
  };
  Entry& at(size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  const Entry& at(size_t i) const { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  void grow(size_t need);

  bool timed_;
  std::vector<Entry> ring_;  // power-of-two ring, grows and never shrinks
  size_t head_ = 0;
  size_t count_ = 0;
  Clock::time_point lastDue_{};
};

}  // namespace sim

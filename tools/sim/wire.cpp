/*
 * Models one UART direction as a power-of-two ring of bytes, each stamped with its send rate and
 * arrival time. Push queues bytes behind those still in flight; with line timing each batch starts
 * no earlier than the last due time, so arrival times do not decrease along the ring. Pop hands
 * over the bytes that have arrived and garbles any whose rate differs from the receiver's rate at
 * arrival. The drop and query methods trim or read the ring by arrival time, relying on that
 * order.
 */
#include "sim/wire.h"

#include <algorithm>
#include <cstdlib>

namespace sim {

// Ten bit times in nanoseconds: at 115200 baud, 10e9 / 115200 = 86805 ns per byte. A rate of zero
// or less counts as 1.
Clock::duration ByteTime(int baud) {
  if (baud <= 0) baud = 1;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000LL / baud));
}

void RateHistory::Set(int baud, Clock::time_point now) {
  // Only a real change is recorded, so setting the same rate again keeps the earlier change time
  // and previous rate.
  if (baud == rate_) return;
  prev_ = rate_;
  rate_ = baud;
  changedAt_ = now;
}

bool RatesMismatch(int sent, int received) {
  if (sent == received) return false;
  int64_t diff = std::abs(int64_t{sent} - received);
  // Compares against 3% of the larger rate: 115200 against 112000 differ by 3200, and 320000 <
  // 345600, so they match. Against 111000 the difference is 4200, and 420000 > 345600, so they
  // mismatch.
  return diff * 100 > int64_t{std::max(sent, received)} * 3;
}

unsigned char Garble(unsigned char b) { return static_cast<unsigned char>(b ^ 0x6B); }

void Wire::grow(size_t need) {
  if (need <= ring_.size()) return;
  // Keeps the capacity a power of two, at least 4096, so indexes can wrap with a mask. Live
  // entries are copied in order to the start of the new ring.
  size_t cap = std::max<size_t>(ring_.size(), 4096);
  while (cap < need) cap *= 2;
  std::vector<Entry> next(cap);
  for (size_t i = 0; i < count_; i++) next[i] = at(i);
  ring_ = std::move(next);
  head_ = 0;
}

Clock::time_point Wire::Push(std::span<const unsigned char> data, int baud, Clock::time_point now) {
  grow(count_ + data.size());
  // With line timing, a batch queues behind the last byte still due; without it, every byte is due
  // at now.
  Clock::time_point start = timed_ ? std::max(now, lastDue_) : now;
  // Each due time is computed from the batch start so rounding does not add up.
  const int64_t perByteNs = 10'000'000'000LL / std::max(baud, 1);
  for (size_t i = 0; i < data.size(); i++) {
    Clock::time_point due = start;
    // Byte i arrives i+1 byte times after the start: at 1,000,000 baud (10,000 ns per byte), the
    // third byte is due 30 µs after start.
    if (timed_) due += std::chrono::nanoseconds(perByteNs * static_cast<int64_t>(i + 1));
    ring_[(head_ + count_) & (ring_.size() - 1)] = Entry{due, baud, data[i]};
    count_++;
    lastDue_ = due;
  }
  // The returned time is never earlier than now, even for an empty push.
  if (data.empty() && lastDue_ < now) lastDue_ = now;
  return lastDue_;
}

size_t Wire::Pop(std::span<unsigned char> out, Clock::time_point now, const RateHistory& receiver) {
  size_t n = 0;
  while (n < out.size() && count_ > 0) {
    const Entry& e = at(0);
    if (e.due > now) break;
    out[n++] = RatesMismatch(e.baud, receiver.At(e.due)) ? Garble(e.b) : e.b;
    head_ = (head_ + 1) & (ring_.size() - 1);
    count_--;
  }
  return n;
}

void Wire::DropArrived(Clock::time_point now) {
  while (count_ > 0 && at(0).due <= now) {
    head_ = (head_ + 1) & (ring_.size() - 1);
    count_--;
  }
}

void Wire::DropInFlight(Clock::time_point now) {
  while (count_ > 0 && at(count_ - 1).due > now) count_--;
  // A later push starts after the last byte kept, or at its own now if the ring emptied.
  lastDue_ = count_ > 0 ? at(count_ - 1).due : std::min(lastDue_, now);
}

void Wire::Clear() {
  head_ = 0;
  count_ = 0;
  lastDue_ = {};
}

Clock::time_point Wire::FirstArrival() const { return count_ ? at(0).due : Clock::time_point::max(); }

Clock::time_point Wire::LastArrival() const { return count_ ? at(count_ - 1).due : Clock::time_point::max(); }

Clock::time_point Wire::DeliveryTime(Clock::duration latency) const {
  if (count_ == 0) return Clock::time_point::max();
  // With bytes due at 0, 1 and 5 ms and a latency of 2 ms, the reader wakes at 2 ms; the time is
  // capped at the last byte's arrival.
  return std::min(at(0).due + latency, at(count_ - 1).due);
}

size_t Wire::InFlight(Clock::time_point now) const {
  // Due times grow along the ring, so the in-flight bytes are a suffix: binary search it.
  size_t lo = 0, hi = count_;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (at(mid).due > now) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return count_ - lo;
}

}  // namespace sim

/*
 * Checks the simulated serial line: pushed bytes land one byte time apart behind anything still in
 * flight, Pop hands over those whose arrival has passed, and each byte is judged against the
 * receiver's rate at its arrival, garbled on a mismatch.
 */
#include "sim/wire.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

using std::chrono::nanoseconds;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

TEST(Wire, BytesArriveTenBitsApartAtTheSendersRate) {
  Wire w(true);
  RateHistory rx(115200);
  const unsigned char data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto last = w.Push(data, 115200, t0);
  EXPECT_EQ(last, t0 + ByteTime(115200) * 10);
  // Ten bits per byte: 10 / 115200 s is 86805.6 ns, kept as 86805.
  EXPECT_EQ(ByteTime(115200), nanoseconds(86805));

  unsigned char out[16];
  // Byte k lands at t0 plus k byte times, so a nanosecond before the fifth landing only four are
  // there.
  EXPECT_EQ(w.Pop(out, t0 + ByteTime(115200) * 5 - nanoseconds(1), rx), 4u);
  EXPECT_EQ(w.Pop(out, t0 + ByteTime(115200) * 5, rx), 1u);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(w.InFlight(t0 + ByteTime(115200) * 5), 5u);

  // A second write queues behind the bytes still on the wire.
  const unsigned char more[1] = {11};
  EXPECT_EQ(w.Push(more, 115200, t0 + ByteTime(115200)), t0 + ByteTime(115200) * 11);
}

TEST(Wire, ReaderIsWokenAtFirstArrivalPlusLatencyOrAtTheLastByte) {
  Wire w(true);
  const unsigned char data[100] = {};
  w.Push(data, 115200, t0);
  // The reader wakes at the first arrival plus latency, unless the last byte lands sooner: 500 µs
  // is earlier than the hundredth byte, one second is not.
  EXPECT_EQ(w.DeliveryTime(std::chrono::microseconds(500)), t0 + ByteTime(115200) + std::chrono::microseconds(500));
  EXPECT_EQ(w.DeliveryTime(std::chrono::seconds(1)), t0 + ByteTime(115200) * 100);
}

TEST(Wire, UntimedBytesArriveAtOnce) {
  Wire w(false);
  RateHistory rx(115200);
  const unsigned char data[3] = {1, 2, 3};
  w.Push(data, 115200, t0);
  unsigned char out[3];
  EXPECT_EQ(w.Pop(out, t0, rx), 3u);
}

TEST(Wire, ByteAtAnotherRateIsGarbledJudgedAtItsArrival) {
  Wire w(true);
  RateHistory rx(115200);
  const unsigned char data[2] = {0x55, 0x55};
  w.Push(data, 460800, t0);
  // The receiver switches after both bytes arrived: they were still received at 115200.
  rx.Set(460800, t0 + std::chrono::milliseconds(1));
  unsigned char out[2];
  // Both bytes landed within about 44 µs, before the 1 ms switch, so they are judged at 115200;
  // the later pair lands after the switch and matches.
  ASSERT_EQ(w.Pop(out, t0 + std::chrono::milliseconds(2), rx), 2u);
  EXPECT_NE(out[0], 0x55);
  EXPECT_NE(out[1], 0x55);

  w.Push(data, 460800, t0 + std::chrono::milliseconds(3));
  ASSERT_EQ(w.Pop(out, t0 + std::chrono::milliseconds(4), rx), 2u);
  EXPECT_EQ(out[0], 0x55);
}

TEST(Wire, InputResetDropsOnlyArrivedBytesAndSenderResetOnlyInFlightOnes) {
  Wire w(true);
  RateHistory rx(115200);
  const unsigned char data[4] = {1, 2, 3, 4};
  w.Push(data, 115200, t0);
  // Bytes 1 and 2 have landed by then; at three byte times only byte 4 is still in flight, so byte
  // 3 is what remains.
  w.DropArrived(t0 + ByteTime(115200) * 2);
  EXPECT_EQ(w.Size(), 2u);
  w.DropInFlight(t0 + ByteTime(115200) * 3);
  EXPECT_EQ(w.Size(), 1u);
  unsigned char out[4];
  ASSERT_EQ(w.Pop(out, t0 + std::chrono::seconds(1), rx), 1u);
  EXPECT_EQ(out[0], 3);
}

}  // namespace
}  // namespace sim

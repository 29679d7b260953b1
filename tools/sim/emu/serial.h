#pragma once
// The two interfaces the ROM download mode may talk on, as FIFO registers over the chip's line
// to the host: UART0 (base 0x60000000) and the USB Serial/JTAG controller (base 0x60043000).
// Register layout from the ESP32-C3 TRM (UART Controller, USB Serial/JTAG Controller chapters).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "sim/chip.h"
#include "sim/emu/report.h"

namespace sim::emu {

inline constexpr uint32_t kUart0Base = 0x60000000;
inline constexpr uint32_t kUsbSerialJtagBase = 0x60043000;
inline constexpr uint32_t kXtalHz = 40000000;  // the ROM clocks UART0 from the crystal

// The chip's line as both FIFO models use it: reads that block only once a program has polled
// in vain for a while (so an idle stub costs no host CPU and a busy one is not slowed), and the
// end of the run when the chip is reset.
class HostLink {
 public:
  HostLink(ChipIO& io, Report& report) : io_(io), report_(report) {}
  // Appends up to `max` received bytes.
  void Fill(std::deque<unsigned char>& rx, size_t max);
  void Send(std::vector<unsigned char>& tx);  // sends and empties
  void WaitTxIdle();
  void Activity() { idlePolls_ = 0; }
  // The chip was reset (or the line failed): the CPU must stop.
  bool Stopped() const { return stopped_ || io_.ResetPending(); }
  ChipIO& IO() { return io_; }

 private:
  void failed(const util::Error& e);

  ChipIO& io_;
  Report& report_;
  uint32_t idlePolls_ = 0;
  Clock::time_point lastEmpty_{};
  bool stopped_ = false;
};

// Register offsets hold their last written value unless modelled.
class Uart0 {
 public:
  // `interruptsOn` tells whether the CPU takes machine interrupts (mstatus.MIE).
  Uart0(HostLink& link, Report& report, bool romInterface, std::function<bool()> interruptsOn);
  uint32_t Read(uint32_t off);
  void Write(uint32_t off, uint32_t value);
  // The ROM's uart_div_modify: new divider (clock << 4) / baud, FIFOs reset.
  void DivModify(uint32_t divider);

 private:
  uint32_t sclk() const;
  void checkInterrupts();
  void applyDivider(uint64_t divider);

  HostLink& link_;
  Report& report_;
  std::function<bool()> interruptsOn_;
  std::deque<unsigned char> rx_;
  std::vector<unsigned char> tx_;  // written since the program last looked at the FIFO counts
  std::map<uint32_t, uint32_t> regs_;
};

class UsbSerialJtag {
 public:
  UsbSerialJtag(HostLink& link, Report& report, bool romInterface, std::function<bool()> interruptsOn);
  uint32_t Read(uint32_t off);
  void Write(uint32_t off, uint32_t value);

 private:
  HostLink& link_;
  Report& report_;
  std::function<bool()> interruptsOn_;
  std::deque<unsigned char> out_;  // host -> chip
  std::vector<unsigned char> in_;  // chip -> host, until WR_DONE
  std::map<uint32_t, uint32_t> regs_;
};

}  // namespace sim::emu

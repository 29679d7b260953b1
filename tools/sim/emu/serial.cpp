/*
 * Models the UART0 and USB Serial/JTAG FIFO registers over HostLink, which moves bytes between
 * those FIFOs and ChipIO. Bytes are fetched from the line only when the program reads a count
 * register (UART status, USB EP1_CONF). They are sent only on a UART status or FSM-status read, or
 * on WR_DONE, so traffic follows the program's polling. HostLink throttles reads and blocks only
 * after long idle polling; misuse becomes a violation, and a line failure stops the link for good.
 */
#include "sim/emu/serial.h"

#include <fmt/format.h>

#include <chrono>

namespace sim::emu {
namespace {

// UART0 offsets and fields.
constexpr uint32_t kUartFifo = 0x00, kUartIntEna = 0x0C, kUartIntClr = 0x10, kUartClkdiv = 0x14,
                   kUartStatus = 0x1C, kUartConf0 = 0x20, kUartFsmStatus = 0x6C, kUartClkConf = 0x78,
                   kUartId = 0x80;
constexpr uint32_t kUartFifoSize = 128;
constexpr uint32_t kRxFifoReset = 1u << 17, kTxFifoReset = 1u << 18;
constexpr uint32_t kRegUpdate = 1u << 31;
// Interrupt bits the ROM leaves armed for its receive path: RXFIFO_FULL and RXFIFO_TOUT.
constexpr uint32_t kUartRomRxInts = (1u << 0) | (1u << 8);

// USB Serial/JTAG offsets and fields.
constexpr uint32_t kUsbEp1 = 0x00, kUsbEp1Conf = 0x04, kUsbIntEna = 0x10, kUsbIntClr = 0x14;
constexpr uint32_t kWrDone = 1u << 0, kInFree = 1u << 1, kOutAvail = 1u << 2;
constexpr uint32_t kUsbPacket = 64;
constexpr uint32_t kUsbRomRxInts = 1u << 2;  // SERIAL_OUT_RECV_PKT

// Polls in a row that found nothing before a poll may wait for the line.
constexpr uint32_t kIdlePolls = 64;
constexpr auto kIdleWait = std::chrono::milliseconds(2);
// A busy program's polls look at the line at most this often.
constexpr auto kRecheck = std::chrono::microseconds(20);

}  // namespace

// A chip reset is the normal end of a run, so only other errors count as crashes; either way
// stopped_ is set and never cleared.
void HostLink::failed(const util::Error& e) {
  if (!e.Is(ErrChipReset)) report_.Crash(fmt::format("line to the host failed: {}", e.Message()));
  stopped_ = true;
}

// Every call counts toward idlePolls_, including calls skipped by the recheck. From the 65th empty
// poll in a row, the read may block up to 2 ms. Otherwise, a call within 20 µs of the last empty
// read returns without reading, and any other call reads without waiting (deadline = now). Any
// received byte resets the count.
void HostLink::Fill(std::deque<unsigned char>& rx, size_t max) {
  if (max == 0 || Stopped()) return;
  auto now = Clock::now();
  auto deadline = now;
  if (++idlePolls_ > kIdlePolls) {
    deadline += kIdleWait;
  } else if (now - lastEmpty_ < kRecheck) {
    return;  // looked a moment ago; a busy program polls far more often than bytes arrive
  }
  unsigned char buf[kUartFifoSize];
  // At most 128 bytes per read, even when max is larger.
  auto n = io_.Read(std::span(buf, std::min<size_t>(max, sizeof buf)), deadline);
  if (!n) return failed(n.error());
  if (*n) {
    idlePolls_ = 0;
  } else {
    lastEmpty_ = Clock::now();
  }
  rx.insert(rx.end(), buf, buf + *n);
}

void HostLink::Send(std::vector<unsigned char>& tx) {
  if (tx.empty()) return;
  // tx is emptied even after the link has stopped, so bytes are dropped rather than piling up.
  idlePolls_ = 0;
  if (!Stopped()) {
    if (auto st = io_.Write(tx); !st) failed(st.error());
  }
  tx.clear();
}

void HostLink::WaitTxIdle() {
  if (Stopped()) return;
  if (auto st = io_.WaitTxIdle(); !st) failed(st.error());
}

Uart0::Uart0(HostLink& link, Report& report, bool romInterface, std::function<bool()> interruptsOn)
    : link_(link), report_(report), interruptsOn_(std::move(interruptsOn)) {
  // With the ROM's interface, its receive interrupts start armed, so FIFO reads are violations
  // until the stub disarms them or clears MIE.
  regs_[kUartIntEna] = romInterface ? kUartRomRxInts : 0;
  regs_[kUartClkConf] = 3u << 20;  // XTAL, no further division
  int baud = link.IO().BaudRate();
  // The divider has 4 fraction bits: (40 MHz << 4) / 115200 = 5555, which is integer part 347 with
  // fraction 3. A baud of 0 leaves the divider at 0.
  applyDivider(baud > 0 ? (uint64_t(kXtalHz) << 4) / static_cast<uint32_t>(baud) : 0);
}

uint32_t Uart0::sclk() const {
  uint32_t conf = regs_.at(kUartClkConf);
  // Divides the crystal by bits 12..19 plus one; the constructor's value leaves that field 0,
  // giving 40 MHz.
  return kXtalHz / (((conf >> 12) & 0xFF) + 1);
}

void Uart0::applyDivider(uint64_t divider) {
  // Puts the integer part in the low bits and the fraction at bit 20, the layout that
  // Write(kUartId) unpacks.
  regs_[kUartClkdiv] = (divider >> 4) | ((divider & 0xF) << 20);
}

void Uart0::checkInterrupts() {
  if ((regs_[kUartIntEna] & kUartRomRxInts) && interruptsOn_())
    report_.Violation("UART0 read while the ROM's receive interrupt is live (it would take the bytes)");
}

uint32_t Uart0::Read(uint32_t off) {
  switch (off) {
    case kUartFifo: {
      checkInterrupts();
      if (rx_.empty()) {
        report_.Violation("UART0 FIFO read while the RX FIFO is empty");
        return 0;
      }
      unsigned char b = rx_.front();
      rx_.pop_front();
      return b;
    }
    case kUartStatus:
      // The program looks at the counts: what it wrote since goes to the line now.
      link_.Send(tx_);
      link_.Fill(rx_, kUartFifoSize - rx_.size());
      // Only the RX count is returned, so the program never sees TX bytes pending.
      return static_cast<uint32_t>(rx_.size());
    case kUartFsmStatus:
      link_.Send(tx_);
      link_.WaitTxIdle();
      // Returns only after the line has drained, so 0 always means idle.
      return 0;
    // REG_UPDATE always reads back as clear, as if the update finished at once.
    case kUartId: return regs_[kUartId] & ~kRegUpdate;
    default: return regs_[off];
  }
}

void Uart0::Write(uint32_t off, uint32_t value) {
  switch (off) {
    case kUartFifo:
      // Only 128 bytes may be pending; a status read flushes them.
      if (tx_.size() >= kUartFifoSize) {
        report_.Violation("UART0 FIFO written while the TX FIFO is full");
        return;
      }
      tx_.push_back(static_cast<unsigned char>(value));
      link_.Activity();
      return;
    // Nothing raises interrupts, so clearing them does nothing.
    case kUartIntClr: return;
    case kUartConf0:
      if (value & kRxFifoReset) rx_.clear();
      if (value & kTxFifoReset) tx_.clear();
      regs_[off] = value;
      return;
    case kUartId:
      regs_[off] = value & ~kRegUpdate;
      if (value & kRegUpdate) {
        uint32_t div = regs_[kUartClkdiv];
        uint32_t divider = ((div & 0xFFF) << 4) | ((div >> 20) & 0xF);
        // A CLKDIV of 0 leaves the baud unchanged. For example, 5555 at 40 MHz gives
        // 640000000/5555 = 115211 baud.
        if (divider) link_.IO().SetBaudRate(static_cast<int>((uint64_t(sclk()) << 4) / divider));
      }
      return;
    default: regs_[off] = value;
  }
}

void Uart0::DivModify(uint32_t divider) {
  // A divider under 16 has integer part 0; it is reported and nothing changes.
  if (divider < 16) {
    report_.Violation(fmt::format("uart_div_modify with divider {}", divider));
    return;
  }
  // Unsent and unread bytes are dropped before the baud changes.
  rx_.clear();
  tx_.clear();
  applyDivider(divider);
  link_.IO().SetBaudRate(static_cast<int>((uint64_t(sclk()) << 4) / divider));
}

UsbSerialJtag::UsbSerialJtag(HostLink& link, Report& report, bool romInterface, std::function<bool()> interruptsOn)
    : link_(link), report_(report), interruptsOn_(std::move(interruptsOn)) {
  regs_[kUsbIntEna] = romInterface ? kUsbRomRxInts : 0;
}

uint32_t UsbSerialJtag::Read(uint32_t off) {
  switch (off) {
    case kUsbEp1: {
      if ((regs_[kUsbIntEna] & kUsbRomRxInts) && interruptsOn_())
        report_.Violation("USB Serial/JTAG read while the ROM's receive interrupt is live");
      if (out_.empty()) {
        report_.Violation("USB Serial/JTAG EP1 read with no OUT data");
        return 0;
      }
      unsigned char b = out_.front();
      out_.pop_front();
      return b;
    }
    case kUsbEp1Conf: {
      // Fetches at most one 64-byte packet, and only once OUT is empty.
      if (out_.empty()) link_.Fill(out_, kUsbPacket);
      uint32_t v = 0;
      if (in_.size() < kUsbPacket) v |= kInFree;
      if (!out_.empty()) v |= kOutAvail;
      return v;
    }
    default: return regs_[off];
  }
}

void UsbSerialJtag::Write(uint32_t off, uint32_t value) {
  switch (off) {
    case kUsbEp1:
      if (in_.size() >= kUsbPacket) {
        report_.Violation("USB Serial/JTAG EP1 written while the IN FIFO is full");
        return;
      }
      in_.push_back(static_cast<unsigned char>(value));
      link_.Activity();
      return;
    case kUsbEp1Conf:
      // Only WR_DONE sends IN; until then writes accumulate up to 64 bytes.
      if (value & kWrDone) link_.Send(in_);
      return;
    case kUsbIntClr: return;
    default: regs_[off] = value;
  }
}

}  // namespace sim::emu

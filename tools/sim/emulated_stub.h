#pragma once
// A stub program that runs the uploaded image's real RV32IMC machine code in an emulated CPU
// (libunicorn): SRAM1 at both bus addresses, the ROM functions trapped at their entry points and
// carried out over this chip (sim/emu/rom.h), UART0 and USB Serial/JTAG FIFO registers over the
// chip's line, every other peripheral register served by ChipIO. It proves the flasher stub the
// program carries without a physical chip. The C++ stub model stays the faster choice and the
// one with fault injection.
#include <memory>

#include "sim/chip.h"
#include "sim/emu/report.h"

namespace sim {

// The interface the ROM download mode was using when it started the stub.
enum class StubInterface { Uart0, UsbSerialJtag };

struct EmulatedStubOptions {
  StubInterface iface = StubInterface::Uart0;
  // Counts executed stub instructions into the report (slow; for figures only).
  bool countInstructions = false;
  // Receives what every run noticed; made when absent.
  std::shared_ptr<emu::Report> report;
};

StubFactory EmulatedStub(EmulatedStubOptions options);

}  // namespace sim

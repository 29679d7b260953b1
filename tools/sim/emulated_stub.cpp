#include "sim/emulated_stub.h"

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include <array>
#include <chrono>
#include <cstring>
#include <stop_token>
#include <thread>

#include "sim/emu/memory.h"
#include "sim/emu/rom.h"
#include "sim/emu/serial.h"

namespace sim {
namespace {

using emu::kRomReserved;
using emu::kSramData;
using emu::kSramInstr;
using emu::kSramSize;

// Peripheral space (ESP32-C3 TRM, System and Memory): UART0 at its start, USB Serial/JTAG at
// 0x60043000, everything else (eFuse, SPI1, RTC watchdogs) served by the chip's registers.
constexpr uint32_t kPeriphBase = 0x60000000;
constexpr uint32_t kPeriphSize = 0xD0000;
constexpr uint32_t kPage = 0x1000;
// The chip magic word lives in the ROM's second page.
constexpr uint32_t kMagicPage = 0x40001000;
// How often a watcher looks whether the chip was reset while the CPU runs without touching a
// register (a stub spinning on its own): then it stops the CPU for good. Stopping is only ever
// final: unicorn's PC is not exact enough after an asynchronous stop to resume from it.
constexpr auto kWatchPeriod = std::chrono::milliseconds(20);
constexpr uint16_t kCRet = 0x8082;

struct UcClose {
  void operator()(uc_engine* uc) const { uc_close(uc); }
};

class Machine {
 public:
  Machine(ChipIO& io, const RamImage& image, const EmulatedStubOptions& opt)
      : io_(io),
        opt_(opt),
        report_(*opt.report),
        link_(io, report_),
        uart_(link_, report_, opt.iface == StubInterface::Uart0, [this] { return interruptsOn(); }),
        usb_(link_, report_, opt.iface == StubInterface::UsbSerialJtag, [this] { return interruptsOn(); }),
        rom_(io, ram_, report_, uart_),
        image_(image) {}

  void Run() {
    report_.starts++;
    if (auto st = setUp(); !st) {
      report_.Crash(st.error().Message());
      return;
    }
    std::jthread watcher([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (io_.ResetPending()) {
          uc_emu_stop(uc_.get());
          return;
        }
        std::this_thread::sleep_for(kWatchPeriod);
      }
    });
    uc_err err = uc_emu_start(uc_.get(), image_.Entry, 0, 0, 0);
    uint64_t pc = 0;
    uc_reg_read(uc_.get(), UC_RISCV_REG_PC, &pc);
    if (err != UC_ERR_OK && !crashed_) report_.Crash(fmt::format("{} at pc 0x{:08x}", uc_strerror(err), pc));
    if (!crashed_ && !link_.Stopped() && !io_.ResetPending())
      report_.Crash(fmt::format("the CPU stopped at pc 0x{:08x}", pc));
  }

 private:
  util::Status setUp() {
    uc_engine* uc = nullptr;
    if (uc_err e = uc_open(UC_ARCH_RISCV, UC_MODE_RISCV32, &uc); e != UC_ERR_OK)
      return util::Fail(util::Errorf("unicorn: {}", uc_strerror(e)));
    uc_.reset(uc);

    for (const auto& seg : image_.Segments) {
      unsigned char* p = ram_.Ptr(seg.Addr, static_cast<uint32_t>(seg.Data.size()));
      if (!p) return util::Fail(util::Errorf("segment at 0x{:08x} lies outside SRAM", seg.Addr));
      std::memcpy(p, seg.Data.data(), seg.Data.size());
    }
    ram_.Ptr(emu::kUartDeviceRecord, 32)[emu::kBuffUartNoOffset] =
        opt_.iface == StubInterface::Uart0 ? emu::kIfaceUart0 : emu::kIfaceUsbSerialJtag;

    // SRAM: free for a stub below kRomReserved; the ROM's part above is read-only to the stub,
    // which must neither load into it nor keep using the ROM's stack.
    unsigned char* base = ram_.Whole().data();
    uint32_t freeBytes = ((kRomReserved - kSramData) + kPage - 1) & ~(kPage - 1);
    TRY(check(uc_mem_map_ptr(uc, kSramData, freeBytes, UC_PROT_READ | UC_PROT_WRITE, base)));
    TRY(check(uc_mem_map_ptr(uc, kSramData + freeBytes, kSramSize - freeBytes, UC_PROT_READ, base + freeBytes)));
    TRY(check(uc_mem_map_ptr(uc, kSramInstr, freeBytes, UC_PROT_READ | UC_PROT_EXEC, base)));
    TRY(check(uc_mem_map_ptr(uc, kSramInstr + freeBytes, kSramSize - freeBytes, UC_PROT_READ, base + freeBytes)));

    // ROM: every halfword a c.ret, trapped by the hook before it runs; the magic page is a register.
    rom_code_.assign(emu::kRomSize / 2, kCRet);
    auto* code = reinterpret_cast<unsigned char*>(rom_code_.data());
    TRY(check(uc_mem_map_ptr(uc, emu::kRomBase, kPage, UC_PROT_READ | UC_PROT_EXEC, code)));
    TRY(check(uc_mmio_map(uc, kMagicPage, kPage, &Machine::magicRead, this, nullptr, nullptr)));
    TRY(check(uc_mem_map_ptr(uc, kMagicPage + kPage, emu::kRomSize - 2 * kPage, UC_PROT_READ | UC_PROT_EXEC,
                             code + 2 * kPage)));
    TRY(check(uc_mmio_map(uc, kPeriphBase, kPeriphSize, &Machine::periphRead, this, &Machine::periphWrite, this)));

    uc_hook h;
    TRY(check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Machine::romHook), this, emu::kRomBase,
                          emu::kRomBase + emu::kRomSize - 1)));
    if (opt_.countInstructions)
      TRY(check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Machine::countHook), this, kSramInstr,
                            kSramInstr + kSramSize - 1)));
    TRY(check(uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Machine::invalidHook), this, 1, 0)));

    // As the ROM hands over: on its stack, returning into the ROM, interrupts enabled.
    uint64_t sp = emu::kRomStackTop, ra = emu::kRomBase, mstatus = 1u << 3;
    TRY(check(uc_reg_write(uc, UC_RISCV_REG_SP, &sp)));
    TRY(check(uc_reg_write(uc, UC_RISCV_REG_RA, &ra)));
    TRY(check(uc_reg_write(uc, UC_RISCV_REG_MSTATUS, &mstatus)));
    return {};
  }

  static util::Status check(uc_err e) {
    if (e != UC_ERR_OK) return util::Fail(util::Errorf("unicorn: {}", uc_strerror(e)));
    return {};
  }

  bool interruptsOn() {
    uint64_t mstatus = 0;
    uc_reg_read(uc_.get(), UC_RISCV_REG_MSTATUS, &mstatus);
    return (mstatus & (1u << 3)) != 0;
  }

  void crash(std::string what) {
    crashed_ = true;
    report_.Crash(std::move(what));
    uc_emu_stop(uc_.get());
  }

  // Stops the CPU once the chip was reset; every trapped access ends here.
  void after(uc_engine* uc) {
    if (link_.Stopped()) uc_emu_stop(uc);
  }

  static void romHook(uc_engine* uc, uint64_t address, uint32_t, void* user) {
    auto* m = static_cast<Machine*>(user);
    try {
      std::array<uint32_t, 8> a{};
      for (int i = 0; i < 8; i++) {
        uint64_t r = 0;  // unicorn fills the register's width
        uc_reg_read(uc, UC_RISCV_REG_A0 + i, &r);
        a[i] = static_cast<uint32_t>(r);
      }
      auto r = m->rom_.Call(static_cast<uint32_t>(address), a);
      if (!r) return m->crash(r.error().Message());
      uint64_t ra = 0, v = *r;
      uc_reg_read(uc, UC_RISCV_REG_RA, &ra);
      uc_reg_write(uc, UC_RISCV_REG_A0, &v);
      uc_reg_write(uc, UC_RISCV_REG_PC, &ra);  // the call has happened; never again on a restart
      m->after(uc);
    } catch (const std::exception& e) {
      m->crash(fmt::format("ROM call 0x{:08x}: {}", address, e.what()));
    }
  }

  static void countHook(uc_engine*, uint64_t, uint32_t, void* user) { static_cast<Machine*>(user)->report_.instructions++; }

  static bool invalidHook(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
    auto* m = static_cast<Machine*>(user);
    uint64_t pc = 0;
    uc_reg_read(uc, UC_RISCV_REG_PC, &pc);
    const char* what = type == UC_MEM_WRITE_PROT     ? "write to protected"
                       : type == UC_MEM_FETCH_PROT   ? "fetch from non-executable"
                       : type == UC_MEM_READ_UNMAPPED ? "read from unmapped"
                       : type == UC_MEM_WRITE_UNMAPPED ? "write to unmapped"
                       : type == UC_MEM_FETCH_UNMAPPED ? "fetch from unmapped"
                                                       : "invalid access to";
    m->crashed_ = true;
    m->report_.Crash(fmt::format("{} memory at 0x{:08x} ({} bytes), pc 0x{:08x}", what, address, size, pc));
    return false;
  }

  static uint64_t magicRead(uc_engine* uc, uint64_t off, unsigned, void* user) {
    auto* m = static_cast<Machine*>(user);
    uint32_t v = m->io_.ReadReg(kMagicPage + static_cast<uint32_t>(off & ~3ull));
    m->after(uc);
    return v;
  }

  static uint64_t periphRead(uc_engine* uc, uint64_t off, unsigned, void* user) {
    auto* m = static_cast<Machine*>(user);
    uint32_t addr = kPeriphBase + static_cast<uint32_t>(off & ~3ull);
    uint32_t v = 0;
    try {
      if (addr - emu::kUart0Base < kPage)
        v = m->uart_.Read(addr - emu::kUart0Base);
      else if (addr - emu::kUsbSerialJtagBase < kPage)
        v = m->usb_.Read(addr - emu::kUsbSerialJtagBase);
      else
        v = m->io_.ReadReg(addr);
    } catch (const std::exception& e) {
      m->crash(fmt::format("register read 0x{:08x}: {}", addr, e.what()));
    }
    m->after(uc);
    return v;
  }

  static void periphWrite(uc_engine* uc, uint64_t off, unsigned, uint64_t value, void* user) {
    auto* m = static_cast<Machine*>(user);
    uint32_t addr = kPeriphBase + static_cast<uint32_t>(off & ~3ull);
    uint32_t v = static_cast<uint32_t>(value);
    try {
      if (addr - emu::kUart0Base < kPage)
        m->uart_.Write(addr - emu::kUart0Base, v);
      else if (addr - emu::kUsbSerialJtagBase < kPage)
        m->usb_.Write(addr - emu::kUsbSerialJtagBase, v);
      else
        m->io_.WriteReg(addr, v);
    } catch (const std::exception& e) {
      m->crash(fmt::format("register write 0x{:08x}: {}", addr, e.what()));
    }
    m->after(uc);
  }

  ChipIO& io_;
  const EmulatedStubOptions& opt_;
  emu::Report& report_;
  emu::Sram ram_;
  emu::HostLink link_;
  emu::Uart0 uart_;
  emu::UsbSerialJtag usb_;
  emu::Rom rom_;
  const RamImage& image_;
  std::vector<uint16_t> rom_code_;
  std::unique_ptr<uc_engine, UcClose> uc_;
  bool crashed_ = false;
};

class EmulatedProgram : public Program {
 public:
  EmulatedProgram(RamImage image, EmulatedStubOptions opt) : image_(std::move(image)), opt_(std::move(opt)) {}
  void Run(ChipIO& io) override {
    Machine m(io, image_, opt_);
    m.Run();
  }

 private:
  RamImage image_;
  EmulatedStubOptions opt_;
};

}  // namespace

StubFactory EmulatedStub(EmulatedStubOptions options) {
  if (!options.report) options.report = std::make_shared<emu::Report>();
  return [options](const RamImage& image) -> util::Result<std::unique_ptr<Program>> {
    // The ROM loads anywhere it is told; loading over its own memory kills it.
    for (const auto& seg : image.Segments) {
      int64_t off = emu::Sram::Offset(seg.Addr);
      if (off < 0 || off + seg.Data.size() > kRomReserved - kSramData)
        return util::Fail(util::Errorf("segment at 0x{:08x} (+{}) is not in the SRAM free for a stub", seg.Addr,
                                       seg.Data.size()));
    }
    return std::make_unique<EmulatedProgram>(image, options);
  };
}

}  // namespace sim

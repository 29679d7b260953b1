/*
 * Carries out the trapped ROM entry points over the simulated chip: Call dispatches on the entry
 * address, takes its arguments from a0..a7 and returns the value the CPU gets back in a0. Flash
 * calls succeed only after the attach call has set attached_, and they are bounded by chipSize_,
 * which the config-param call replaces. There are two kinds of failure: kErr is an ordinary ROM
 * return the stub sees, while a failed Result (a pointer outside SRAM, an unknown entry) ends the
 * run as a crash. MD5 contexts and the inflater's state live in chip memory, so the stub owns
 * them.
 */
#include "sim/emu/rom.h"

#include "sim/emu/md5.h"

namespace sim::emu {
namespace {

// Entry points (esp32c3.rom.ld, esp32c3.rom.api.ld).
enum : uint32_t {
  kEtsDelayUs = 0x40000050,
  kUartDivModify = 0x40000088,
  kGetUartDevice = 0x400000b0,
  kTinflDecompress = 0x400000f4,
  kSpiEraseSector = 0x40000128,
  kSpiWrite = 0x4000012c,
  kSpiRead = 0x40000130,
  kSpiConfigParam = 0x40000134,
  kSpiUnlock = 0x40000140,
  kSpiAttach = 0x40000164,
  kEtsGetApbFreq = 0x40000580,
  kEtsGetXtalFreq = 0x40000598,
  kMd5Init = 0x40000614,
  kMd5Update = 0x40000618,
  kMd5Final = 0x4000061c,
};

constexpr uint32_t kOk = 0, kErr = 1;
constexpr uint32_t kSector = 4096;

}  // namespace

// The inflater's complaints go into the shared report as violations, not as crashes.
Rom::Rom(ChipIO& io, Sram& ram, Report& report, Uart0& uart)
    : io_(io), ram_(ram), report_(report), uart_(uart), inflater_([&report](std::string v) { report.Violation(std::move(v)); }) {}

// Erases one sector at a time; addr and len must be multiples of 4096, and the 64-bit sum keeps
// addr+len from wrapping past chipSize_. For example, addr 0x1000 and len 0x2000 erase 0x1000 and
// 0x2000. A len of 0 succeeds and erases nothing. The first sector ChipIO refuses ends the loop,
// and the sectors before it stay erased.
uint32_t Rom::flashErase(uint32_t addr, uint32_t len) {
  if (!attached_ || addr % kSector || len % kSector || uint64_t(addr) + len > chipSize_) return kErr;
  for (uint32_t a = addr; a < addr + len; a += kSector) {
    if (!io_.FlashEraseSector(a)) return kErr;
  }
  return kOk;
}

// len arrives as a register cast to int32_t, so values of 2^31 and above count as negative and
// give kErr, like misalignment. A source outside SRAM is a crash instead.
util::Result<uint32_t> Rom::flashWrite(uint32_t dest, uint32_t src, int32_t len) {
  if (!attached_ || len < 0 || dest % 4 || src % 4 || len % 4 || uint64_t(dest) + uint32_t(len) > chipSize_) return kErr;
  const unsigned char* p = ram_.Ptr(src, uint32_t(len));
  if (!p) return util::Fail(util::Errorf("esp_rom_spiflash_write: source 0x{:08x} (+{}) not in SRAM", src, len));
  return io_.FlashWrite(dest, std::span(p, uint32_t(len))) ? kOk : kErr;
}

util::Result<uint32_t> Rom::flashRead(uint32_t src, uint32_t dest, int32_t len) {
  if (!attached_ || len < 0 || src % 4 || dest % 4 || len % 4 || uint64_t(src) + uint32_t(len) > chipSize_) return kErr;
  unsigned char* p = ram_.Ptr(dest, uint32_t(len));
  if (!p) return util::Fail(util::Errorf("esp_rom_spiflash_read: destination 0x{:08x} (+{}) not in SRAM", dest, len));
  return io_.FlashRead(src, std::span(p, uint32_t(len))) ? kOk : kErr;
}

util::Result<std::span<unsigned char, 88>> Rom::md5Context(uint32_t addr) {
  unsigned char* p = ram_.Ptr(addr, kMd5ContextSize);
  if (!p) return util::Fail(util::Errorf("MD5: context 0x{:08x} not in SRAM", addr));
  return std::span<unsigned char, 88>(p, 88);
}

// Counted before dispatch, so even an unknown entry that crashes adds one.
util::Result<uint32_t> Rom::Call(uint32_t pc, const std::array<uint32_t, 8>& a) {
  report_.romCalls++;
  switch (pc) {
    case kSpiAttach: attached_ = true; return kOk;
    case kSpiUnlock: return attached_ ? kOk : kErr;
    // Takes a sector number, not an address. Numbers at or past chipSize_/4096 are rejected before
    // the multiply, so a[0]*kSector stays below chipSize_. With the default 2 MiB, sectors 0..511
    // are valid.
    case kSpiEraseSector: return a[0] >= chipSize_ / kSector ? kErr : flashErase(a[0] * kSector, kSector);
    case kSpiWrite: return flashWrite(a[0], a[1], int32_t(a[2]));
    case kSpiRead: return flashRead(a[0], a[1], int32_t(a[2]));
    // Only a[1] is used, as the new chip size for every later flash check; a size of 0 makes all
    // flash calls fail.
    case kSpiConfigParam: chipSize_ = a[1]; return kOk;

    case kMd5Init: Md5Init(TRY(md5Context(a[0]))); return kOk;
    case kMd5Update: {
      auto ctx = TRY(md5Context(a[0]));
      const unsigned char* p = ram_.Ptr(a[1], a[2]);
      if (!p) return util::Fail(util::Errorf("MD5Update: data 0x{:08x} (+{}) not in SRAM", a[1], a[2]));
      Md5Update(ctx, std::span(p, a[2]));
      return kOk;
    }
    case kMd5Final: {
      // The digest pointer is in a0 and the context in a1, the reverse of Init and Update.
      auto ctx = TRY(md5Context(a[1]));
      unsigned char* d = ram_.Ptr(a[0], 16);
      if (!d) return util::Fail(util::Errorf("MD5Final: digest 0x{:08x} not in SRAM", a[0]));
      Md5Final(ctx, std::span<unsigned char, 16>(d, 16));
      return kOk;
    }
    case kTinflDecompress: {
      report_.inflateCalls++;
      int st = TRY(inflater_.Call(ram_, TinflCall{a[0], a[1], a[2], a[3], a[4], a[5], a[6]}));
      // A negative inflater status reaches a0 as its two's-complement bit pattern.
      return static_cast<uint32_t>(st);
    }

    case kGetUartDevice: return kUartDeviceRecord;
    case kUartDivModify:
      // Only UART0's divider is modelled; another UART number is a violation, yet the call still
      // returns kOk.
      if (a[0] != 0) report_.Violation(fmt::format("uart_div_modify on UART{}", a[0]));
      else uart_.DivModify(a[1]);
      return kOk;
    case kEtsGetApbFreq:  // the ROM runs the CPU and APB from the crystal
    case kEtsGetXtalFreq: return kXtalHz;
    // No emulated time passes.
    case kEtsDelayUs: return kOk;
    default: return util::Fail(util::Errorf("call into the ROM at 0x{:08x}, an entry point the emulation does not provide", pc));
  }
}

}  // namespace sim::emu

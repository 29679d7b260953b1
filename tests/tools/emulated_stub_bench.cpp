// Figures for the carried flasher stub run emulated in the simulated gadget: compressed write,
// flash read and digest throughput, and emulated instructions per compressed block. Prints one
// line per figure; not a test.
#include <fmt/format.h>
#include <zlib.h>

#include <chrono>
#include <memory>

#include "esp/loader.h"
#include "sim/firmware_like.h"
#include "sim/emulated_stub.h"
#include "sim/gadget.h"

namespace {

using Clock = std::chrono::steady_clock;
// Image size used for the timed write, digest and read.
constexpr uint32_t kSize = 1u << 20;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The size zlib level 9 gives the image, used to estimate how many 16 KiB compressed blocks the
// write sends.
size_t CompressedSize(const std::vector<unsigned char>& d) {
  uLongf n = compressBound(d.size());
  std::vector<unsigned char> out(n);
  compress2(out.data(), &n, d.data(), d.size(), 9);
  return n;
}

// Builds a gadget in bootloader mode that runs the emulated stub on the chosen interface. It
// connects, starts the stub, attaches 8 MiB of flash and raises the baud rate. It then times the
// write, the MD5 and the read-back, and returns 1 on any failure or reported stub problem.
int Run(sim::StubInterface iface, bool lineTiming, bool countInstructions) {
  auto report = std::make_shared<sim::emu::Report>();
  sim::Config cfg;
  cfg.lineTiming = lineTiming;
  cfg.startMode = sim::Mode::Bootloader;
  bool usb = iface == sim::StubInterface::UsbSerialJtag;
  cfg.link = usb ? sim::Link::UsbJtag : sim::Link::UartBridge;
  cfg.stub = sim::StubKind::Custom;
  cfg.stubFactory = sim::EmulatedStub({.iface = iface, .countInstructions = countInstructions, .report = report});
  sim::Gadget gadget(cfg);
  // Over USB the host follows the chip's rate, so the baud change cannot garble the line.
  if (usb) gadget.board()->SetHostFollowsChip(true);
  esp::Loader loader(gadget.OpenPort(), nullptr);
  loader.USB = usb;
  auto fail = [](const char* what, const util::Error& e) {
    fmt::print(stderr, "{}: {}\n", what, e.Message());
    return 1;
  };
  if (auto st = loader.Connect({}, 3); !st) return fail("connect", st.error());
  if (auto st = loader.RunStub(); !st) return fail("stub", st.error());
  if (auto st = loader.AttachFlash(8u << 20); !st) return fail("attach", st.error());
  if (auto st = loader.ChangeBaud(921600); !st) return fail("baud", st.error());

  auto image = simtest::FirmwareLike(kSize, 1);
  size_t compressed = CompressedSize(image);
  // Rounds up to whole blocks: 40000 compressed bytes make 3 blocks.
  uint32_t blocks = static_cast<uint32_t>((compressed + 16383) / 16384);
  std::string name = fmt::format("{}, {}", usb ? "USB Serial/JTAG" : "UART0 at 921600",
                                 lineTiming ? "line-timed" : "no line timing");

  auto t0 = Clock::now();
  if (auto st = loader.WriteFlash({{0x10000, image}}); !st) return fail("write", st.error());
  double write = Seconds(Clock::now() - t0);
  // Read right after the write, before the digest and read run.
  uint64_t insns = report->instructions.load();
  auto t1 = Clock::now();
  auto md5 = loader.FlashMD5(0x10000, kSize);
  if (!md5) return fail("md5", md5.error());
  double digest = Seconds(Clock::now() - t1);
  auto t2 = Clock::now();
  auto back = loader.ReadFlash(0x10000, kSize);
  if (!back) return fail("read", back.error());
  double read = Seconds(Clock::now() - t2);
  // The read-back must match the image byte for byte before any figure is printed.
  if (*back != image) return fail("read", util::Errorf("data differs"));

  if (countInstructions) {
    fmt::print("{}: {} emulated instructions per 16 KiB compressed block ({} blocks)\n", name, insns / blocks, blocks);
  } else {
    // Throughput is 1024 KiB divided by the seconds taken, for both write and read.
    fmt::print("{}: write 1 MiB ({} KiB compressed, with MD5 verify) {:.2f} s = {:.0f} KiB/s; "
               "MD5 of 1 MiB {:.3f} s; read 1 MiB {:.2f} s = {:.0f} KiB/s\n",
               name, compressed / 1024, write, 1024 / write, digest, read, 1024 / read);
  }
  std::string problems = report->Problems();
  if (!problems.empty()) fmt::print(stderr, "{}", problems);
  return problems.empty() ? 0 : 1;
}

}  // namespace

// Runs both interfaces without line timing, then UART0 line-timed, then UART0 counting
// instructions. Results are OR-ed, so any failing run makes the exit status nonzero.
int main() {
  int rc = 0;
  for (auto iface : {sim::StubInterface::Uart0, sim::StubInterface::UsbSerialJtag}) rc |= Run(iface, false, false);
  rc |= Run(sim::StubInterface::Uart0, true, false);
  rc |= Run(sim::StubInterface::Uart0, false, true);
  return rc;
}

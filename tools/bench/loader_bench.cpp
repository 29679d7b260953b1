// Loader benchmark: writes an 8 MiB image (about 2.6 MB of code-like data, the rest 0xFF) to a
// simulated gadget on a pseudo-terminal at line speed, then reads the 8 MiB back, and prints
// how close the host keeps the wire to its ideal time.
//
//   loader_bench [--baud=460800] [--simgadget=PATH]
//
// The gadget runs as its own process, so the peak memory printed is the host's alone.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "bench_support.h"
#include "esp/loader.h"
#include "sim/firmware_like.h"

namespace {

using Clock = std::chrono::steady_clock;

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int fail(const char* what, const util::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int baud = 460800;
  std::string exe;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--baud=", 7) == 0) baud = std::atoi(argv[i] + 7);
    else if (std::strncmp(argv[i], "--simgadget=", 12) == 0) exe = argv[i] + 12;
  }
  if (exe.empty()) exe = bench::DefaultGadget(argv[0]);

  constexpr size_t kFlash = 8u << 20;
  esp::Bytes image = simtest::FirmwareLike(2'600'000, 7);
  image.resize(kFlash, 0xFF);

  // What the write spends on the host before and between blocks.
  double cpu0 = threadCpuSeconds();
  auto compressed = esp::compressRegion(image);
  double compressCpu = threadCpuSeconds() - cpu0;
  cpu0 = threadCpuSeconds();
  auto ends = esp::uncompressedPerBlock(*compressed, 16384);
  double endsCpu = threadCpuSeconds() - cpu0;
  if (!ends) return fail("block ends", ends.error());

  bench::GadgetProcess g;
  if (!g.Start(exe)) {
    std::fprintf(stderr, "could not start %s\n", exe.c_str());
    return 1;
  }
  auto opened = esp::OpenSerial(g.Path(), 115200);
  if (!opened) return fail("open", opened.error());
  bench::Wire wire;
  esp::Loader l(std::make_unique<bench::CountingPort>(std::move(*opened), wire), nullptr);
  if (auto st = l.Connect({}, 3); !st) return fail("connect", st.error());
  if (auto st = l.RunStub(); !st) return fail("stub", st.error());
  auto id = l.FlashSize();
  if (!id) return fail("flash size", id.error());
  if (auto st = l.AttachFlash(id->Size); !st) return fail("attach", st.error());
  if (auto st = l.ChangeBaud(baud); !st) return fail("baud", st.error());

  auto measure = [&](const char* name, auto&& op, double target) {
    int64_t s0 = wire.sent, r0 = wire.received;
    auto t0 = Clock::now();
    auto st = op();
    double wall = seconds(Clock::now() - t0);
    if (!st) return fail(name, st.error());
    int64_t bytes = (wire.sent - s0) + (wire.received - r0);
    double ideal = static_cast<double>(bytes) * 10.0 / baud;
    std::printf("%-5s wall %7.2f s  wire %9lld bytes (out %lld, in %lld)  ideal %7.2f s  ratio %.3f  (target >= %.2f)\n",
                name, wall, static_cast<long long>(bytes), static_cast<long long>(wire.sent - s0),
                static_cast<long long>(wire.received - r0), ideal, ideal / wall, target);
    return 0;
  };

  std::printf("loader benchmark: 8 MiB image, %zu bytes of code-like data, %d baud, simulated gadget on %s\n",
              size_t{2'600'000}, baud, g.Path().c_str());
  if (int rc = measure("write", [&] { return l.WriteFlash({esp::Segment{0, image}}); }, 0.95)) return rc;
  esp::Bytes back;
  if (int rc = measure("read", [&]() -> util::Status {
        auto r = l.ReadFlash(0, kFlash);
        if (!r) return util::Fail(r.error());
        back = std::move(*r);
        return {};
      }, 0.90)) {
    return rc;
  }
  if (back != image) {
    std::fprintf(stderr, "read-back differs from the image\n");
    return 1;
  }
  std::printf("host CPU: compressing %.3f s (%zu -> %zu bytes), measuring block ends %.3f s\n", compressCpu,
              image.size(), compressed->size(), endsCpu);
  std::printf("host peak memory: %.1f MiB\n", bench::PeakMiB());
  (void)l.Close();  // teardown
  return 0;
}

/*
 * Builds the board, flash, registers and fault injector from a Config, then runs the chip on two
 * threads. One thread drives the board's timers, and the other loops in cpuLoop, running the
 * program that the board's current mode calls for. Each program gets an Io tied to its reset
 * generation, which gives it the serial link, flash, registers and uploaded image. When the ROM is
 * told to start, it hands its image to the stub that runs next in the same generation.
 */
#include "sim/gadget.h"

#include "sim/host_port.h"
#include "sim/programs.h"

namespace sim {

namespace {

BoardTiming timingOf(const Config& c) {
  BoardTiming t;
  t.lineTiming = c.lineTiming;
  t.rxLatency = c.rxLatency;
  t.enRiseDelay = c.enRiseDelay;
  return t;
}

ChipIdentity identityOf(const Config& c) {
  ChipIdentity id = c.identity;
  id.jedec = c.jedec;
  return id;
}

}  // namespace

// ChipIO for the programs of one reset generation.
class Gadget::Io final : public ChipIO {
 public:
  // Calls that change chip state (baud rate, registers, restart) are dropped once Stale reports
  // that the generation has been reset, so a program still winding down cannot change the next
  // run. Serial calls pass the generation to the board.
  Io(Gadget& g, uint64_t gen) : g_(g), gen_(gen) {}

  util::Result<size_t> Read(std::span<unsigned char> buf, Clock::time_point deadline) override {
    return g_.board_->ChipRead(gen_, buf, deadline);
  }
  util::Status Write(std::span<const unsigned char> data) override { return g_.board_->ChipWrite(gen_, data); }
  util::Status WaitTxIdle() override { return g_.board_->ChipWaitTxIdle(gen_); }
  int BaudRate() const override { return g_.board_->ChipBaud(); }
  void SetBaudRate(int baud) override {
    if (!g_.board_->Stale(gen_)) g_.board_->SetChipBaud(baud);
  }
  bool ResetPending() const override { return g_.board_->Stale(gen_); }

  uint32_t FlashSize() const override { return g_.flash_.Size(); }
  util::Status FlashRead(uint32_t addr, std::span<unsigned char> out) override { return g_.flash_.Read(addr, out); }
  util::Status FlashEraseSector(uint32_t addr) override { return g_.flash_.EraseSector(addr); }
  util::Status FlashWrite(uint32_t addr, std::span<const unsigned char> data) override {
    return g_.flash_.Program(addr, data);
  }

  uint32_t ReadReg(uint32_t addr) override { return g_.regs_.Read(addr); }
  void WriteReg(uint32_t addr, uint32_t value) override {
    if (!g_.board_->Stale(gen_)) g_.regs_.Write(addr, value);
  }

  const RamImage& Ram() const override { return g_.image_; }
  void Restart(Mode mode) override {
    // Passes true where Boot passes false; Boot is steering and is not counted as a reset.
    if (!g_.board_->Stale(gen_)) g_.board_->Reboot(mode, Clock::duration::zero(), true);
  }
  FaultInjector& Faults() override { return g_.faults_; }

 private:
  Gadget& g_;
  const uint64_t gen_;
};

Gadget::Gadget(Config cfg)
    : cfg_(std::move(cfg)),
      board_(std::make_shared<Board>(cfg_.link, timingOf(cfg_), cfg_.startMode, 115200)),
      flash_(cfg_.flashSize, cfg_.jedec),
      regs_(identityOf(cfg_), [b = board_](std::optional<Clock::duration> d) {
        // Captures the board rather than this, and turns the relative time from the registers into
        // an absolute deadline; nullopt disarms the watchdog.
        b->SetWatchdog(d ? std::optional(Clock::now() + *d) : std::nullopt);
      }) {
  timers_ = std::jthread([b = board_](std::stop_token st) { b->RunTimers(st); });
  cpu_ = std::jthread([this] { cpuLoop(); });
}

// Stops the board before joining the CPU thread and then the timer thread; assigning an empty
// jthread requests a stop and joins.
Gadget::~Gadget() {
  board_->Stop();
  cpu_ = {};
  timers_ = {};
}

std::unique_ptr<esp::Port> Gadget::OpenPort() {
  // Puts the board's host side at 115200, the rate a new HostPort reports.
  board_->SetHostBaud(115200);
  return std::make_unique<HostPort>(board_);
}

void Gadget::Boot(Mode mode) { board_->Reboot(mode, Clock::duration::zero(), false); }

RamImage Gadget::UploadedImage() const {
  std::lock_guard lk(imageMu_);
  return image_;
}

util::Result<std::unique_ptr<Program>> Gadget::makeStub() {
  if (cfg_.stub == StubKind::Model) return MakeModelStub(image_);
  if (!cfg_.stubFactory) return util::Fail(util::Errorf("no stub factory"));
  return cfg_.stubFactory(image_);
}

void Gadget::cpuLoop() {
  uint64_t lastGen = 0;
  for (;;) {
    bool fresh = false;
    // Registers and image_ are reset only when AwaitRunning reports a fresh generation. So the
    // image stored after a ROM start stays in place for the stub that follows in the same
    // generation.
    auto running = board_->AwaitRunning(lastGen, fresh);
    if (!running) return;
    auto [mode, gen] = *running;
    if (fresh) {
      regs_.Reset();
      std::lock_guard lk(imageMu_);
      image_ = {};
      lastGen = gen;
    }
    Io io(*this, gen);
    switch (mode) {
      case Mode::Firmware: FirmwareProgram(cfg_.firmwareBootText).Run(io); break;
      case Mode::Silent: FirmwareProgram("").Run(io); break;
      case Mode::Bootloader: {
        RomProgram rom(cfg_.romBootText, ServerConfig{.form = Form::Rom, .chipId = cfg_.chipId});
        rom.Run(io);
        if (rom.StartRequested()) {
          {
            std::lock_guard lk(imageMu_);
            image_ = std::move(rom.Image());
          }
          // Moves the same generation on to the stub, and the continue skips marking the chip
          // hung.
          board_->SetModeInGen(gen, Mode::Stub);
          continue;
        }
        break;
      }
      case Mode::Stub: {
        auto stub = makeStub();
        if (!stub) {
          board_->SetModeInGen(gen, Mode::Silent);  // crashed on start
          continue;
        }
        (*stub)->Run(io);
        break;
      }
      // Reset runs no program and falls through to hang the chip, unless the generation has
      // already moved on.
      case Mode::Reset: break;
    }
    // A program that ended on its own leaves the chip hung.
    if (!board_->Stale(gen)) board_->SetModeInGen(gen, Mode::Silent);
  }
}

}  // namespace sim

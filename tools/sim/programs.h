#pragma once
// The programs the simulated chip runs: its application firmware (ignores the protocol), the
// ROM bootloader and the model stub.
#include <string>

#include "sim/chip.h"
#include "sim/server.h"

namespace sim {

// Prints its boot text, then reads and discards everything until the chip is reset.
class FirmwareProgram final : public Program {
 public:
  explicit FirmwareProgram(std::string bootText) : text_(std::move(bootText)) {}
  void Run(ChipIO& io) override;

 private:
  std::string text_;
};

// The ROM serial bootloader. After Run, StartRequested tells whether it was told to start the
// uploaded image, which Image then holds.
class RomProgram final : public Program {
 public:
  RomProgram(std::string bootText, ServerConfig cfg) : text_(std::move(bootText)), cfg_(cfg) {}
  void Run(ChipIO& io) override;
  bool StartRequested() const { return start_; }
  RamImage& Image() { return image_; }

 private:
  std::string text_;
  ServerConfig cfg_;
  bool start_ = false;
  RamImage image_;
};

// The C++ stub model: announces itself with OHAI and serves the stub's commands.
class ModelStub final : public Program {
 public:
  void Run(ChipIO& io) override;
};

// The factory for StubKind::Model: accepts any image.
util::Result<std::unique_ptr<Program>> MakeModelStub(const RamImage& image);

}  // namespace sim

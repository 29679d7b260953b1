/*
 * Each program talks to the host through ChipIO and returns when the link fails or its command
 * server ends.
 */
#include "sim/programs.h"

namespace sim {

namespace {

util::Status printText(ChipIO& io, const std::string& text) {
  if (text.empty()) return {};
  return io.Write(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

}  // namespace

void FirmwareProgram::Run(ChipIO& io) {
  if (!printText(io, text_)) return;
  std::array<unsigned char, 1024> sink{};
  // Loops until Read returns an error; the hour-long deadline only bounds each single wait.
  while (io.Read(sink, Clock::now() + std::chrono::hours(1))) {
  }
}

void RomProgram::Run(ChipIO& io) {
  if (!printText(io, text_)) return;
  CommandServer server(io, cfg_);
  start_ = server.Run() == CommandServer::End::StartStub;
  // The image is taken whether or not a start was requested.
  image_ = server.TakeImage();
}

void ModelStub::Run(ChipIO& io) {
  static constexpr unsigned char kOhai[] = {'O', 'H', 'A', 'I'};
  FrameWriter hello(io);
  if (!hello.Send(kOhai)) return;
  CommandServer server(io, ServerConfig{.form = Form::Stub});
  server.Run();
}

util::Result<std::unique_ptr<Program>> MakeModelStub(const RamImage&) { return std::make_unique<ModelStub>(); }

}  // namespace sim

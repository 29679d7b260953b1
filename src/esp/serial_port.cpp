/*
 * Adapts a platform serial line to the Port interface by forwarding each call, and keeps the DTR
 * level and baud rate that the interface reports back.
 */
#include <atomic>

#include "esp/port.h"
#include "platform/serial_line.h"

namespace esp {

namespace {

class serialPort final : public Port {
 public:
  serialPort(std::unique_ptr<platform::SerialLine> line, int baud) : line_(std::move(line)), baud_(baud) {}

  int BaudRate() const override { return baud_; }
  util::Status Close() override { return line_->Close(); }
  bool DTR() const override { return dtr_; }
  util::Result<size_t> Read(std::span<unsigned char> buf) override { return line_->Read(buf); }
  util::Status ResetInputBuffer() override { return line_->ResetInputBuffer(); }
  // The rate is recorded only after the line accepts it, so BaudRate still gives the last
  // successful rate when a change fails.
  util::Status SetBaudRate(int baud) override {
    TRY(line_->SetBaudRate(baud));
    baud_ = baud;
    return {};
  }
  util::Status SetDTR(bool level) override {
    dtr_ = level;  // recorded even when the line refuses, so RTS changes re-apply it
    return line_->SetDTR(level);
  }
  util::Status SetRTS(bool level) override { return line_->SetRTS(level); }
  util::Status SetReadTimeout(std::chrono::nanoseconds t) override { return line_->SetReadTimeout(t); }
  util::Result<size_t> Write(std::span<const unsigned char> data) override { return line_->Write(data); }

 private:
  std::unique_ptr<platform::SerialLine> line_;
  // Atomic, so a read of DTR or BaudRate on another thread sees a whole value while the owner
  // changes it.
  std::atomic<bool> dtr_ = false;
  std::atomic<int> baud_;
};

}  // namespace

// Opens the line at baud and wraps it; an open failure is returned unchanged.
util::Result<std::unique_ptr<Port>> OpenSerial(const std::string& path, int baud) {
  auto line = TRY(platform::SerialLine::Open(path, baud));
  return std::make_unique<serialPort>(std::move(line), baud);
}

}  // namespace esp

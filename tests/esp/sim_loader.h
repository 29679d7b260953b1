#pragma once
// A loader talking to the simulated gadget in this process, with a tap on everything the loader
// sends, its log lines, and a scripted stub program for replies the model never gives.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "esp/loader.h"
#include "sim/firmware_like.h"
#include "sim/gadget.h"
#include "sim/slip.h"

namespace simesp {

using Bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint32_t kFlash8M = 8u << 20;

using sim::Fast;

using simtest::FirmwareLike;

// One SLIP frame the loader sent, decoded.
struct Sent {
  Bytes payload;
  bool isRequest() const { return payload.size() >= 8 && payload[0] == 0x00; }
  uint8_t op() const { return payload[1]; }
  uint32_t checksum() const { return word(4); }
  Bytes data() const { return Bytes(payload.begin() + 8, payload.end()); }
  // The nth 32-bit word of the request data.
  uint32_t arg(size_t n) const { return word(8 + 4 * n); }
  uint32_t word(size_t at) const {
    return uint32_t{payload[at]} | uint32_t{payload[at + 1]} << 8 | uint32_t{payload[at + 2]} << 16 |
           uint32_t{payload[at + 3]} << 24;
  }
};

// Decodes what the loader writes; shared with the test because the loader owns the port.
class Tap {
 public:
  void Feed(std::span<const unsigned char> bytes) {
    std::lock_guard lk(mu_);
    for (unsigned char b : bytes) {
      if (b == 0xC0) {
        if (inFrame_ && !cur_.empty()) frames_.push_back(Sent{cur_});
        inFrame_ = true;
        cur_.clear();
      } else if (escape_) {
        escape_ = false;
        cur_.push_back(b == 0xDC ? 0xC0 : b == 0xDD ? 0xDB : b);
      } else if (b == 0xDB) {
        escape_ = true;
      } else {
        cur_.push_back(b);
      }
    }
  }
  std::vector<Sent> Frames() const {
    std::lock_guard lk(mu_);
    return frames_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return frames_.size();
  }
  // Request opcodes in order, from frame `from` on.
  std::vector<int> Ops(size_t from = 0) const {
    std::vector<int> ops;
    auto f = Frames();
    for (size_t i = from; i < f.size(); i++) {
      if (f[i].isRequest()) ops.push_back(f[i].op());
    }
    return ops;
  }
  // The same, with a leading run of syncs counted once: on a loaded machine a sync reply can
  // miss its 100 ms and the connect simply syncs again.
  std::vector<int> OpsAfterSync() const {
    auto ops = Ops();
    size_t syncs = 0;
    while (syncs < ops.size() && ops[syncs] == 0x08) syncs++;
    if (syncs > 1) ops.erase(ops.begin(), ops.begin() + static_cast<long>(syncs - 1));
    return ops;
  }
  std::vector<Sent> Requests(uint8_t op, size_t from = 0) const {
    std::vector<Sent> out;
    auto f = Frames();
    for (size_t i = from; i < f.size(); i++) {
      if (f[i].isRequest() && f[i].op() == op) out.push_back(f[i]);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> frames_;
  Bytes cur_;
  bool inFrame_ = false, escape_ = false;
};

class TapPort final : public esp::Port {
 public:
  TapPort(std::unique_ptr<esp::Port> inner, std::shared_ptr<Tap> tap) : inner_(std::move(inner)), tap_(std::move(tap)) {}
  int BaudRate() const override { return inner_->BaudRate(); }
  util::Status Close() override { return inner_->Close(); }
  bool DTR() const override { return inner_->DTR(); }
  util::Result<size_t> Read(std::span<unsigned char> buf) override { return inner_->Read(buf); }
  util::Status ResetInputBuffer() override { return inner_->ResetInputBuffer(); }
  util::Status SetBaudRate(int baud) override { return inner_->SetBaudRate(baud); }
  util::Status SetDTR(bool level) override { return inner_->SetDTR(level); }
  util::Status SetRTS(bool level) override { return inner_->SetRTS(level); }
  util::Status SetReadTimeout(std::chrono::nanoseconds t) override { return inner_->SetReadTimeout(t); }
  util::Result<size_t> Write(std::span<const unsigned char> data) override {
    tap_->Feed(data);
    return inner_->Write(data);
  }

 private:
  std::unique_ptr<esp::Port> inner_;
  std::shared_ptr<Tap> tap_;
};

// A gadget and a loader on its port.
struct Bench {
  explicit Bench(sim::Config cfg, bool usb = false)
      : gadget(std::move(cfg)),
        tap(std::make_shared<Tap>()),
        loader(std::make_unique<TapPort>(gadget.OpenPort(), tap), [this](const std::string& line) {
          std::lock_guard lk(logMu);
          log.push_back(line);
        }) {
    loader.USB = usb;
  }

  std::vector<std::string> Log() {
    std::lock_guard lk(logMu);
    return log;
  }
  int LogCount(const std::string& prefix) {
    int n = 0;
    for (const auto& l : Log()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // Connects without resets (the chip is in its bootloader already).
  void Connect() { ASSERT_TRUE(loader.Connect({}, 1)); }
  // Connected, the stub running, the flash attached at its real size.
  void Ready() {
    Connect();
    auto st = loader.RunStub();
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(loader.AttachFlash(gadget.config().flashSize));
  }

  sim::Gadget gadget;
  std::shared_ptr<Tap> tap;
  std::mutex logMu;
  std::vector<std::string> log;
  esp::Loader loader;
};

// --- a stub whose answers the test writes byte for byte ---

inline Bytes Slip(std::span<const unsigned char> payload) {
  Bytes out;
  sim::SlipEncode(payload, out);
  return out;
}

inline Bytes Le(std::initializer_list<uint32_t> words) { return esp::le(words); }

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A reply packet in the stub's form: data, then the two status bytes.
inline Bytes StubReply(uint8_t op, const Bytes& data, unsigned char status = 0, unsigned char code = 0,
                       uint32_t value = 0) {
  Bytes p = {0x01, op, 0, 0};
  Bytes v = Le({value});
  p.insert(p.end(), v.begin(), v.end());
  p.insert(p.end(), data.begin(), data.end());
  p.push_back(status);
  p.push_back(code);
  p[2] = static_cast<unsigned char>((p.size() - 8) & 0xFF);
  p[3] = static_cast<unsigned char>((p.size() - 8) >> 8);
  return p;
}

// Gets every frame the host sends; returns the raw bytes to put on the wire in answer.
using Script = std::function<Bytes(const Bytes& frame)>;

class ScriptedStub final : public sim::Program {
 public:
  ScriptedStub(Script script, Bytes hello) : script_(std::move(script)), hello_(std::move(hello)) {}
  void Run(sim::ChipIO& io) override {
    if (!hello_.empty() && !io.Write(hello_)) return;
    sim::FrameReader reader(io);
    Bytes frame;
    for (;;) {
      auto got = reader.Next(frame, sim::Clock::now() + std::chrono::hours(1));
      if (!got) return;
      if (!*got) continue;
      Bytes out = script_(frame);
      if (!out.empty() && !io.Write(out)) return;
    }
  }

 private:
  Script script_;
  Bytes hello_;
};

// A gadget whose uploaded stub sends `hello` (raw wire bytes) when started, then runs `script`.
inline sim::Config Scripted(Script script, Bytes hello = Slip(Bytes{'O', 'H', 'A', 'I'})) {
  sim::Config c = Fast(sim::Mode::Bootloader);
  c.stub = sim::StubKind::Custom;
  c.stubFactory = [script, hello](const sim::RamImage&) -> util::Result<std::unique_ptr<sim::Program>> {
    return std::make_unique<ScriptedStub>(script, hello);
  };
  return c;
}

}  // namespace simesp

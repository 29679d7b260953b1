/*
 * Implements the loader calls that identify the chip and its flash: chip name, MAC, security fuses
 * and the flash id. The flash id is read through a raw SPI command driven by register writes.
 * AttachFlash and ChangeBaud finish preparing a session, and FlashMD5 handles both the stub's
 * reply form and the ROM's.
 */
#include <array>
#include <cctype>
#include <thread>

#include "esp/loader.h"
#include "esp/opcodes.h"
#include "util/format.h"

namespace esp {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// ESP32-C3 register map (chip technical reference).
constexpr uint32_t kChipMagicAddr = 0x40001000;
constexpr uint32_t kEfuseMac0 = 0x60008844;
constexpr uint32_t kEfuseMac1 = 0x60008848;
constexpr uint32_t kEfuseSecureBoot = 0x60008838;
constexpr uint32_t kEfuseCryptCnt = 0x60008834;
constexpr uint32_t kSpiCmd = 0x60002000;
constexpr uint32_t kSpiUser = 0x60002018;
constexpr uint32_t kSpiUser2 = 0x60002020;
constexpr uint32_t kSpiMisoLen = 0x60002028;
constexpr uint32_t kSpiW0 = 0x60002058;
constexpr uint32_t kSpiUsr = 0x40000;

struct ChipId {
  uint32_t id;
  const char* name;
};
constexpr ChipId chipsByID[] = {{2, "ESP32-S2"},  {5, "ESP32-C3"},  {9, "ESP32-S3"},  {12, "ESP32-C2"}, {13, "ESP32-C6"},
                                {16, "ESP32-H2"}, {18, "ESP32-P4"}, {20, "ESP32-C61"}, {23, "ESP32-C5"}};

struct ChipMagic {
  uint32_t magic;
  const char* name;
};
constexpr ChipMagic chipsByMagic[] = {
    {0x00F01D83, "ESP32"},    {0x000007C6, "ESP32-S2"}, {0xFFF0C101, "ESP8266"},  {0x6921506F, "ESP32-C3"},
    {0x1B31506F, "ESP32-C3"}, {0x4881606F, "ESP32-C3"}, {0x4361606F, "ESP32-C3"}, {0x6F51306F, "ESP32-C2"},
    {0x7C41A06F, "ESP32-C2"}, {0x2CE0806F, "ESP32-C6"}, {0xD7B73E80, "ESP32-H2"}};

// Turns the capacity byte of a flash id into bytes, for three known code ranges; any other code
// gives 0. For example, 0x16 gives 256 KiB << 4 = 4 MiB, 0x20 gives 64 MiB and 0x39 gives 32 MiB.
int64_t flashSizeByCode(unsigned code) {
  constexpr int64_t kib256 = 256 * 1024;
  if (code >= 0x12 && code <= 0x1C) return kib256 << (code - 0x12);
  if (code >= 0x20 && code <= 0x22) return (int64_t{64} << 20) << (code - 0x20);
  if (code >= 0x32 && code <= 0x3A) return kib256 << (code - 0x32);
  return 0;
}

}  // namespace

util::Result<std::string> Loader::Chip() {
  // Only the ROM loader is asked for security info. A stub session, or a ROM that fails that
  // command, identifies the chip by its magic register instead. A reply with an unlisted id is
  // reported as such, without trying the magic register.
  if (!stub_) {
    auto r = check("get security info", op::GetSecurityInfo, {}, 0, 20, seconds(3));
    if (r) {
      const Bytes& d = r->Body;
      uint32_t id = d[12] | d[13] << 8 | d[14] << 16 | static_cast<uint32_t>(d[15]) << 24;
      for (const ChipId& c : chipsByID) {
        if (c.id == id) return std::string(c.name);
      }
      return fmt::format("unknown chip id {}", id);
    }
  }
  uint32_t magic = TRY(ReadReg(kChipMagicAddr));
  for (const ChipMagic& c : chipsByMagic) {
    if (c.magic == magic) return std::string(c.name);
  }
  return fmt::format("unknown chip (magic 0x{:08x})", magic);
}

util::Result<std::string> Loader::MAC() {
  uint32_t w0 = TRY(ReadReg(kEfuseMac0));
  uint32_t w1 = TRY(ReadReg(kEfuseMac1));
  // For example, w1 = 0x0000ABCD and w0 = 0x12345678 give "ab:cd:12:34:56:78"; only the low 16
  // bits of w1 are used.
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (w1 >> 8) & 0xff, w1 & 0xff, w0 >> 24,
                     (w0 >> 16) & 0xff, (w0 >> 8) & 0xff, w0 & 0xff);
}

util::Result<SecurityFlags> Loader::Security() {
  uint32_t a = TRY(ReadReg(kEfuseSecureBoot));
  uint32_t b = TRY(ReadReg(kEfuseCryptCnt));
  SecurityFlags f;
  f.SecureBoot = (a & 0x100000) != 0;
  // Flash encryption counts as on when an odd number of the three bits under 0x1C0000 are set.
  f.FlashEncryption = (__builtin_popcount(b & 0x1C0000) & 1) != 0;
  return f;
}

// Saves the user registers, sets the reply length to bits - 1 and triggers the command. It then
// polls up to 10 reads for kSpiUsr to clear, reads W0 and writes the saved registers back.
util::Result<uint32_t> Loader::spiCommand(uint8_t cmd, int bits) {
  uint32_t user = TRY(ReadReg(kSpiUser));
  uint32_t user2 = TRY(ReadReg(kSpiUser2));
  TRY(WriteReg(kSpiMisoLen, static_cast<uint32_t>(bits - 1)));
  TRY(WriteReg(kSpiUser, 0x90000000));
  TRY(WriteReg(kSpiUser2, 0x70000000 | cmd));
  TRY(WriteReg(kSpiW0, 0));
  TRY(WriteReg(kSpiCmd, kSpiUsr));
  bool done = false;
  for (int i = 0; i < 10 && !done; i++) {
    uint32_t c = TRY(ReadReg(kSpiCmd));
    done = (c & kSpiUsr) == 0;
  }
  if (!done) return util::Fail(util::Errorf("SPI flash command did not complete"));
  uint32_t value = TRY(ReadReg(kSpiW0));
  TRY(WriteReg(kSpiUser, user));
  TRY(WriteReg(kSpiUser2, user2));
  // A 32-bit shift would be undefined, so full width returns early; 24 bits mask with 0xFFFFFF.
  if (bits >= 32) return value;
  return value & ((uint32_t{1} << bits) - 1);
}

util::Result<FlashId> Loader::FlashSize() {
  FlashId id;
  id.Jedec = TRY(spiCommand(0x9F, 24));
  id.Size = flashSizeByCode((id.Jedec >> 16) & 0xff);
  return id;
}

std::string SizeName(int64_t size) {
  constexpr int64_t mib = 1 << 20;
  // For example, 4 MiB gives "4MB" and 1.5 MiB gives "1536KB". Zero or a negative size gives an
  // empty text, which Prepare logs as unknown.
  if (size >= mib && size % mib == 0) return fmt::format("{}MB", size / mib);
  if (size > 0) return fmt::format("{}KB", size / 1024);
  return "";
}

util::Status Loader::AttachFlash(int64_t size) {
  Bytes attach = stub_ ? le({0}) : le({0, 0});
  TRY(check("attach SPI flash", op::SpiAttach, attach, 0, 0, seconds(3)));
  TRY(check("set SPI flash parameters", op::SpiSetParams, le({0, static_cast<uint32_t>(size), 65536, 4096, 256, 0xFFFF}), 0, 0,
            seconds(3)));
  flashSize_ = size;
  return {};
}

util::Status Loader::ChangeBaud(int rate) {
  // The stub is also told the current rate, while the ROM gets 0. The host port switches only
  // after the chip acknowledges at the old rate, then waits 50 ms and drops whatever arrived
  // meanwhile.
  uint32_t old = stub_ ? static_cast<uint32_t>(port_->BaudRate()) : 0;
  auto r = command(op::ChangeBaud, le({static_cast<uint32_t>(rate), old}), 0, seconds(3));
  if (!r) return util::Fail(util::Wrapf(std::move(r).error(), "change baud rate"));
  TRY(port_->SetBaudRate(rate));
  std::this_thread::sleep_for(milliseconds(50));
  flushInput();
  return {};
}

util::Result<std::string> Loader::FlashMD5(uint32_t addr, uint32_t size) {
  // The stub sends 16 raw bytes, hex-encoded here, and the ROM sends 32 characters, lower-cased
  // below. The timeout is 8 s per million bytes within 3 to 240 s. So 4,194,304 bytes get about
  // 33.6 s, and 100,000 bytes get the 3 s floor.
  size_t n = stub_ ? 16 : 32;
  auto timeout = clampTimeout(timeoutPerMB(seconds(8), size));
  auto r = TRY(check("calculate MD5", op::SpiFlashMD5, le({addr, size, 0, 0}), 0, n, timeout));
  if (stub_) return util::Hex(r.Body);
  std::string text(r.Body.begin(), r.Body.end());
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace esp

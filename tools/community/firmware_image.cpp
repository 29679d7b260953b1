#include "community/firmware_image.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "community/mix.h"

namespace community {

namespace {

constexpr int64_t appOffset = 0x10000;
constexpr int64_t block = 4096;

void putLE32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<char>(v >> (8 * i));
}

// The 24-byte image header for an ESP32-C3 (chip id 5).
std::string imageHeader(uint8_t segments, uint32_t entry) {
  std::string h(24, '\0');
  h[0] = static_cast<char>(0xE9);
  h[1] = static_cast<char>(segments);
  h[2] = 2;                      // flash mode DIO
  h[3] = 0x3F;                   // 8 MB, 80 MHz
  putLE32(h, 4, entry);
  h[12] = 5;                     // chip id, low byte
  return h;
}

// Filler that compresses roughly like machine code: words from a small dictionary (the
// image's own, made from its seed) mixed with literal bytes, a pure function of (seed, block
// number). out has room for 8 bytes past the block: a word is stored whole and cut by the
// next one.
void fillBlock(uint64_t seed, const std::array<uint64_t, 256>& words, int64_t index, char* out) {
  uint64_t x = mix(seed, static_cast<uint64_t>(index), 0xF1);
  auto next = [&x] {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(x >> 33);
  };
  int64_t i = 0;
  while (i < block) {
    uint32_t r = next();
    if (r % 3 != 0) {
      uint64_t word = words[r % 256];
      int len = 2 + static_cast<int>(r >> 8) % 7;
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out + i, &word, 8);
      } else {
        for (int k = 0; k < 8; k++) out[i + k] = static_cast<char>(word >> (8 * k));
      }
      i += len;
    } else {
      out[i++] = static_cast<char>(r >> 8);
    }
  }
}

}  // namespace

FirmwareImage::FirmwareImage(uint64_t seed, int64_t size) : seed_(seed), size_(std::max(size, MinSize)) {
  // Made once per image rather than once per word: serving an image costs little more than
  // sending it.
  for (uint64_t k = 0; k < words_.size(); k++) words_[k] = mix(seed, k, 0xD1C7);
  // Bootloader image: two segments and the checksum byte at the end of its 16-byte block.
  std::string boot = imageHeader(2, 0x403C7000);
  uint8_t check = 0xEF;
  uint64_t x = mix(seed, 0, 0xB007);
  for (uint32_t s = 0; s < 2; s++) {
    uint32_t len = 1024 + 512 * s;
    std::string seg(8, '\0');
    putLE32(seg, 0, 0x403C7000 + s * 0x4000);
    putLE32(seg, 4, len);
    for (uint32_t k = 0; k < len; k++) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      char c = static_cast<char>(x >> 56);
      seg.push_back(c);
      check ^= static_cast<uint8_t>(c);
    }
    boot += seg;
  }
  boot.resize(boot.size() / 16 * 16 + 16, '\0');
  boot.back() = static_cast<char>(check);

  int64_t headSize = std::min<int64_t>(size_, size_ >= appOffset + 24 ? appOffset + 24 : static_cast<int64_t>(boot.size()));
  head_.assign(static_cast<size_t>(headSize), '\xFF');
  std::copy(boot.begin(), boot.end(), head_.begin());
  if (headSize == appOffset + 24) {
    std::string app = imageHeader(1, 0x42000020);
    std::copy(app.begin(), app.end(), head_.begin() + appOffset);
  }
}

void FirmwareImage::read(int64_t offset, char* out, size_t n) const {
  std::array<char, block + 8> buf;
  int64_t end = offset + static_cast<int64_t>(n);
  while (offset < end) {
    if (offset < static_cast<int64_t>(head_.size())) {
      int64_t take = std::min<int64_t>(end, static_cast<int64_t>(head_.size())) - offset;
      std::copy_n(head_.data() + offset, take, out);
      out += take;
      offset += take;
      continue;
    }
    int64_t index = offset / block;
    fillBlock(seed_, words_, index, buf.data());
    int64_t from = offset - index * block;
    int64_t take = std::min(end - offset, block - from);
    std::copy_n(buf.data() + from, take, out);
    out += take;
    offset += take;
  }
}

std::string FirmwareImage::sha256() const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::array<char, 1 << 16> buf;
  for (int64_t off = 0; off < size_;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(buf.size(), size_ - off));
    read(off, buf.data(), n);
    EVP_DigestUpdate(ctx.get(), buf.data(), n);
    off += static_cast<int64_t>(n);
  }
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace community

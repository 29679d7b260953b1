#pragma once
// The ROM's MD5 (MD5Init, MD5Update, MD5Final) working on its context as it lies in chip
// memory: struct MD5Context { uint32_t buf[4]; uint32_t bits[2]; uint8_t in[64]; }, 88 bytes.
// The state lives only there, as on the chip, so a program that copies or clobbers the
// context gets what it would get from the ROM.
#include <array>
#include <cstdint>
#include <span>

namespace sim::emu {

inline constexpr uint32_t kMd5ContextSize = 88;

void Md5Init(std::span<unsigned char, kMd5ContextSize> ctx);
void Md5Update(std::span<unsigned char, kMd5ContextSize> ctx, std::span<const unsigned char> data);
void Md5Final(std::span<unsigned char, kMd5ContextSize> ctx, std::span<unsigned char, 16> digest);

}  // namespace sim::emu

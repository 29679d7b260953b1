/*
 * Computes MD5 directly on an 88-byte context in chip memory: four state words at kBuf, a 64-bit
 * bit count at kBits (low word first) and a 64-byte block buffer at kIn. Every word goes through
 * get/put in little-endian order, so the bytes match the chip's struct layout. Md5Init must come
 * first. Md5Update buffers partial blocks and runs transform on each full one. Md5Final pads,
 * appends the bit count, produces the digest and wipes the context. No state is kept outside the
 * context.
 */
#include "sim/emu/md5.h"

#include <cstring>

namespace sim::emu {
namespace {

// RFC 1321.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Byte offsets of buf, bits and in within the context.
constexpr uint32_t kBuf = 0, kBits = 16, kIn = 24;

uint32_t get(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
// n always comes from kS (4 to 23), so neither shift is by 32.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Loads the block as 16 little-endian words and runs 64 steps in four rounds of 16, each with its
// own mixing function f and message-word order g. It then adds the result into the state words.
void transform(unsigned char* ctx, const unsigned char* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; i++) m[i] = get(block + 4 * i);
  uint32_t a = get(ctx + kBuf), b = get(ctx + kBuf + 4), c = get(ctx + kBuf + 8), d = get(ctx + kBuf + 12);
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // Rotates the four working words one place per step, with the new value landing in b.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kT[i] + m[g], kS[i]);
    a = t;
  }
  put(ctx + kBuf, get(ctx + kBuf) + a);
  put(ctx + kBuf + 4, get(ctx + kBuf + 4) + b);
  put(ctx + kBuf + 8, get(ctx + kBuf + 8) + c);
  put(ctx + kBuf + 12, get(ctx + kBuf + 12) + d);
}

}  // namespace

void Md5Init(std::span<unsigned char, kMd5ContextSize> ctx) {
  unsigned char* c = ctx.data();
  put(c + kBuf, 0x67452301);
  put(c + kBuf + 4, 0xefcdab89);
  put(c + kBuf + 8, 0x98badcfe);
  put(c + kBuf + 12, 0x10325476);
  put(c + kBits, 0);
  put(c + kBits + 4, 0);
}

void Md5Update(std::span<unsigned char, kMd5ContextSize> ctx, std::span<const unsigned char> data) {
  unsigned char* c = ctx.data();
  uint32_t lo = get(c + kBits);
  uint32_t len = static_cast<uint32_t>(data.size());
  // For example, a low count of 0x1A8 bits is 53 bytes, so 53 bytes are waiting.
  uint32_t used = (lo >> 3) & 0x3F;  // bytes already waiting in `in`
  uint32_t nlo = lo + (len << 3);
  // The high word takes a carry when the low word wraps, plus the top bits of len*8 that were lost
  // in the shift. For example, len 0x20000000 gives len << 3 = 0 and len >> 29 = 1.
  put(c + kBits + 4, get(c + kBits + 4) + (nlo < lo) + (len >> 29));
  put(c + kBits, nlo);
  const unsigned char* p = data.data();
  // A partial block is topped up first. If the new data still does not fill it, the data is only
  // buffered.
  if (used) {
    uint32_t room = 64 - used;
    if (len < room) {
      std::memcpy(c + kIn + used, p, len);
      return;
    }
    std::memcpy(c + kIn + used, p, room);
    transform(c, c + kIn);
    p += room;
    len -= room;
  }
  for (; len >= 64; p += 64, len -= 64) {
    std::memcpy(c + kIn, p, 64);
    transform(c, c + kIn);
  }
  // Any remainder under 64 bytes, possibly none, waits in `in` for the next call.
  std::memcpy(c + kIn, p, len);
}

void Md5Final(std::span<unsigned char, kMd5ContextSize> ctx, std::span<unsigned char, 16> digest) {
  unsigned char* c = ctx.data();
  uint32_t lo = get(c + kBits), hi = get(c + kBits + 4);
  uint32_t used = (lo >> 3) & 0x3F;
  // The 0x80 marker goes right after the data. If that leaves no room for the 8-byte length, the
  // rest is zeroed and an extra block is processed. For example, 60 bytes waiting becomes 61 > 56,
  // so the extra block is needed; 55 becomes exactly 56 and fits.
  c[kIn + used++] = 0x80;
  if (used > 56) {
    std::memset(c + kIn + used, 0, 64 - used);
    transform(c, c + kIn);
    used = 0;
  }
  std::memset(c + kIn + used, 0, 56 - used);
  put(c + kIn + 56, lo);
  put(c + kIn + 60, hi);
  transform(c, c + kIn);
  std::memcpy(digest.data(), c + kBuf, 16);
  // The context is zeroed afterwards, so hashing again needs Md5Init.
  std::memset(c, 0, kMd5ContextSize);
}

}  // namespace sim::emu

#include "desktop/token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>

#include "util/format.h"
#include "util/log.h"

namespace desktop {

std::string NewToken() {
  std::array<unsigned char, 24> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    util::LogLine("the secure random source failed; no API token can be drawn");
    std::exit(1);
  }
  return util::Hex(bytes);
}

bool TokenMatches(std::string_view offered, std::string_view token) {
  // Comparing digests of equal length keeps both the length and the content of the token out of
  // the timing; hashing costs the same for any offered text of a given length.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> a{}, b{};
  SHA256(reinterpret_cast<const unsigned char*>(offered.data()), offered.size(), a.data());
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), b.data());
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0 && !token.empty();
}

}  // namespace desktop
